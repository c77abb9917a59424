// A capture the import refuses changes nothing stored: the thread's row (title, time, origin),
// its turns and the place of the thread in the list are exactly as they were, whatever the
// capture's title and times say.
#include <gtest/gtest.h>

#include "core/local_store.hpp"
#include "core/threads.hpp"
#include "import/tests/command_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct Refused : ImportCommand {
  void SetUp() override {
    ImportCommand::SetUp();
    exec("UPDATE threads SET title = 'Trip planning', last_updated = 5000 WHERE id = 't1'");
    add_thread("t2", "chatgpt", "conv-other");
    exec("UPDATE threads SET title = 'Other', last_updated = 4000 WHERE id = 't2'");
    const char* words[] = {"Plan a trip", "Where to?", "Lisbon", "Good choice.", "Hotels?", "The Avenida."};
    for (int i = 0; i < 6; ++i) {
      const std::string node = "n" + std::to_string(i + 1);
      add({.id = "s" + std::to_string(i + 1), .role = i % 2 ? "assistant" : "user", .raw = raw_text(words[i], node),
           .created_at = 100 + 10 * i, .sync_state = "provider_confirmed", .node_id = node});
    }
  }

  // Everything a refused import must leave alone, as one text.
  std::string stored_state() {
    std::string out = value("SELECT group_concat(id || '|' || title || '|' || last_updated || '|' || origin_kind || '|' || "
                            "remote_thread_id, ';') FROM (SELECT * FROM threads ORDER BY id)");
    for (const auto& t : turn_rows("id || '|' || role || '|' || content_raw_json || '|' || created_at || '|' || "
                                   "sync_state || '|' || COALESCE(provider_node_id, '')", "t1")) {
      out += "\n" + t;
    }
    auto listed = list_cached_threads(ReadStore(file));
    EXPECT_TRUE(listed.ok());
    for (const auto& t : *listed) out += "\nlist " + t.id + " " + std::to_string(t.last_updated);
    // Nor does a refusal leave a row of its own: every table's row count stays.
    out += "\nrows " + value("SELECT (SELECT COUNT(*) FROM sync_audits) || ' ' || (SELECT COUNT(*) FROM send_attempts) || "
                             "' ' || (SELECT COUNT(*) FROM thread_remote_chain) || ' ' || (SELECT COUNT(*) FROM artifact_archive)");
    return out;
  }
};

}  // namespace

TEST_F(Refused, ARefusedCaptureLeavesTheThreadItsTurnsAndTheListAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<ProviderImportTurnInput> turns;
    const char* source;
    bool earlier;  // the conversation is an earlier one of the thread's chain
    const char* reason;
    Json debug = Json();
    const char* message = nullptr;  // the status, when the case names it
  };
  const Json guessed{{"selectedBy", "branch"}, {"currentNodeMissing", true}, {"currentNode", "gone"}};
  const Json looping{{"selectedBy", "branch"}, {"currentNodeMissing", false}, {"cycleNodeIds", Json::array({"n3"})}};
  const Case cases[] = {
      {"another branch",
       {cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2"), cap("user", "Porto", "x3"),
        cap("assistant", "Nice.", "x4"), cap("user", "Food?", "x5"), cap("assistant", "Francesinha.", "x6"),
        cap("user", "Thanks", "x7")},
       "json_mapping", false, "rejected_branch_mismatch"},
      {"a partial capture",
       {cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2")}, "dom", false,
       "rejected_cache_shrink_or_partial"},
      {"a chain's older conversation",
       {cap("user", "Old question", "o1"), cap("assistant", "Old answer", "o2")}, "json_mapping", true,
       "rejected_earlier_conversation"},
      // The stored branch grown by one exchange, but the mapping names no current message: the
      // page guessed the branch, and the user is asked before it is taken.
      {"a current node naming no node",
       {cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2"), cap("user", "Lisbon", "n3"),
        cap("assistant", "Good choice.", "n4"), cap("user", "Hotels?", "n5"), cap("assistant", "The Avenida.", "n6"),
        cap("user", "Thanks", "n7"), cap("assistant", "Enjoy.", "n8")},
       "json_mapping", false, "rejected_branch_mismatch", guessed,
       "Sync was not applied because ChatGPT's conversation names no current message, so the branch it sent is a "
       "guess; the 6 stored turns are kept."},
      {"a current node naming no node, on another branch",
       {cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2"), cap("user", "Porto", "x3")},
       "json_mapping", false, "rejected_branch_mismatch", guessed,
       "Sync was not applied because ChatGPT's conversation names no current message, so the branch it sent is a "
       "guess; the 6 stored turns are kept."},
      // The walk ended at a loop: what it read is no conversation to keep over the stored one,
      // longer or shorter.
      {"a mapping that loops",
       {cap("user", "Lisbon", "n3"), cap("assistant", "Good choice.", "n4"), cap("user", "Hotels?", "n5"),
        cap("assistant", "The Avenida, with a view.", "n6")},
       "json_mapping", false, "rejected_unreadable_mapping", looping,
       "Sync was not applied because ChatGPT's conversation could not be read: its messages are linked in a loop; "
       "the 6 stored turns are kept."},
      {"a mapping that loops, grown",
       {cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2"), cap("user", "Lisbon", "n3"),
        cap("assistant", "Good choice.", "n4"), cap("user", "Hotels?", "n5"), cap("assistant", "The Avenida.", "n6"),
        cap("user", "Thanks", "n7")},
       "json_mapping", false, "rejected_unreadable_mapping", looping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportRequest r = capture(c.turns, c.source);
    r.title = "A title the provider never showed";
    r.updated_at = kNow + 777;
    r.debug_info = c.debug;
    if (c.earlier) {
      exec("INSERT OR REPLACE INTO thread_remote_chain (thread_id, remote_thread_id, service, position, "
           "transitioned_at) VALUES ('t1', 'conv-old', 'chatgpt', 0, 50)");
      r.remote_thread_id = "conv-old";
    }
    const std::string before = stored_state();
    events.clear();
    auto answer = run(r);
    EXPECT_FALSE(answer.ok());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, c.reason);
    EXPECT_EQ(events[0].status, "failed");
    if (c.message) {
      EXPECT_EQ(events[0].message.value_or(""), c.message);
      EXPECT_EQ(answer.error(), c.message);
    }
    EXPECT_EQ(stored_state(), before);
  }
}

// A capture that cannot be read well enough to take (the page's rendered copy of a thread
// holding more) tells the user what was kept, and an accepted capture moves the thread's time
// only to the conversation's own.
TEST_F(Refused, AnAcceptedCaptureDatesTheThreadOnlyByTheConversation) {
  auto grown = [](std::optional<std::int64_t> at) {
    ImportRequest r = capture({cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2"),
                               cap("user", "Lisbon", "n3"), cap("assistant", "Good choice.", "n4"),
                               cap("user", "Hotels?", "n5"), cap("assistant", "The Avenida.", "n6"),
                               cap("user", "Thanks", "n7"), cap("assistant", "Enjoy.", "n8")});
    r.updated_at = at;
    return r;
  };
  auto answer = run(grown(std::nullopt));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->last_updated, 5000);
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE id = 't1'"), "5000");
  answer = run(grown(kNow - 60000));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->last_updated, kNow - 60000);
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE id = 't1'"), std::to_string(kNow - 60000));
}

// The rendered page stands in for a conversation the page could not read (a cut-off or non-JSON
// answer, an empty mapping): the status says so and why, refused or taken.
TEST_F(Refused, AStatusSaysWhenTheConversationCouldNotBeRead) {
  const struct {
    std::vector<ProviderImportTurnInput> turns;
    Json debug;
    const char* message;
  } cases[] = {
      {{cap("user", "Plan a trip"), cap("assistant", "Where to?")},
       Json{{"selectedBy", "dom-fallback"}, {"unreadReason", "JSON Parse error: Unexpected EOF"}},
       "Orvanel kept the existing local copy because ChatGPT returned fewer turns than expected. ChatGPT's "
       "conversation could not be read (JSON Parse error: Unexpected EOF); the import used the messages its page shows."},
      {{cap("user", "Plan a trip"), cap("assistant", "Where to?"), cap("user", "Lisbon"), cap("assistant", "Good choice."),
        cap("user", "Hotels?"), cap("assistant", "The Avenida."), cap("user", "Thanks"), cap("assistant", "Enjoy.")},
       Json{{"selectedBy", "dom-fallback"}, {"unreadReason", "No importable turns were returned for this thread."}},
       "Refreshed 8 turns from ChatGPT. ChatGPT's conversation could not be read (No importable turns were returned "
       "for this thread.); the import used the messages its page shows."},
  };
  for (const auto& c : cases) {
    ImportRequest r = capture(c.turns, "dom");
    r.debug_info = c.debug;
    events.clear();
    (void)run(r);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.value_or(""), c.message);
  }
}

// A guessed branch is the user's question: once the user takes the provider's branch, the next
// capture of it is taken, and the approval is used up.
TEST_F(Refused, AGuessedBranchIsTakenOnceTheUserAcceptsIt) {
  ImportRequest r = capture({cap("user", "Plan a trip", "n1"), cap("assistant", "Where to?", "n2"),
                             cap("user", "Porto", "x3"), cap("assistant", "Nice.", "x4")});
  r.debug_info = Json{{"selectedBy", "branch"}, {"currentNodeMissing", true}};
  ASSERT_FALSE(run(r).ok());
  approvals.thread_ids.insert("t1");
  auto answer = run(r);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:Plan a trip:provider_confirmed", "assistant:Where to?:provider_confirmed",
                                                  "user:Porto:provider_confirmed", "assistant:Nice.:provider_confirmed"}));
  EXPECT_TRUE(approvals.thread_ids.empty());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].reason, "accepted");
}

// Sequences of imports against a stored thread, each case listing the stored turns after it:
// repeated prompts captured in part, a stale capture after a bridged reply, replies that are
// only pictures, an earlier conversation of a thread that moved on, and a capture that is the
// stored copy read from the page.
#include <gtest/gtest.h>

#include "import/tests/command_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct Cases : ImportCommand {
  // Stored turns in time order, as "role:text:sync_state", with "+N img" for N images.
  std::vector<std::string> listing(const std::string& thread_id = "t1") {
    return turn_rows(
        "role || ':' || COALESCE(json_extract(content_raw_json, '$.text'), '') || ':' || sync_state || "
        "CASE WHEN json_array_length(content_raw_json, '$.imageUrls') > 0 "
        "THEN ' +' || json_array_length(content_raw_json, '$.imageUrls') || ' img' ELSE '' END",
        thread_id);
  }
  std::string attempt_status(const std::string& id) {
    return value("SELECT status FROM send_attempts WHERE id = ?1", id);
  }
  std::string last_message() { return events.empty() ? "<no event>" : events.back().message.value_or("<null>"); }
};

// Six turns of one conversation whose prompts repeat; the last reply bridged and confirmed.
void repeated_prompts(ImportDb& t, bool node_ids) {
  const char* texts[] = {"continue", "Chapter one.", "continue", "Chapter two.", "continue", "Chapter three."};
  for (int i = 0; i < 6; ++i) {
    const std::string node = "n" + std::to_string(i + 1);
    t.add({.id = "s" + std::to_string(i + 1), .role = i % 2 ? "assistant" : "user",
           .raw = node_ids ? raw_text(texts[i], node) : raw_text(texts[i]), .created_at = 100 + 10 * i,
           .attempt_id = i == 5 ? std::optional<std::string>("bridge_attempt_1_aaaaaa") : std::nullopt,
           .sync_state = "provider_confirmed", .node_id = node_ids ? std::optional<std::string>(node) : std::nullopt});
  }
}

std::vector<ProviderImportTurnInput> repeated_capture(std::size_t n) {
  const char* texts[] = {"continue", "Chapter one.", "continue", "Chapter two.", "continue", "Chapter three."};
  std::vector<ProviderImportTurnInput> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(cap(i % 2 ? "assistant" : "user", texts[i], "n" + std::to_string(i + 1)));
  }
  return out;
}

const std::vector<std::string> kSixStored = {
    "user:continue:provider_confirmed",     "assistant:Chapter one.:provider_confirmed",
    "user:continue:provider_confirmed",     "assistant:Chapter two.:provider_confirmed",
    "user:continue:provider_confirmed",     "assistant:Chapter three.:provider_confirmed"};

}  // namespace

TEST_F(Cases, RepeatedPromptsCapturedInPartNeverShiftOlderReplies) {
  struct Row {
    std::size_t captured;
    bool stored_node_ids;
    const char* message;
  };
  const Row rows[] = {
      {2, true, "Preserved 6 local turns; ChatGPT returned 2."},
      {4, true, "Preserved 6 local turns; ChatGPT returned 4."},
      {6, true, "Refreshed 6 turns from ChatGPT."},
      // Replies the bridge stored carry no node id: the words decide, and a capture's reply
      // that the stored copy already holds earlier is never written over a newer one.
      {2, false, "Preserved 6 local turns; ChatGPT returned 2."},
      {4, false, "Preserved 6 local turns; ChatGPT returned 4."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.captured) + (r.stored_node_ids ? " with node ids" : " without node ids"));
    exec("DELETE FROM turns");
    exec("DELETE FROM send_attempts");
    repeated_prompts(*this, r.stored_node_ids);
    add_attempt("bridge_attempt_1_aaaaaa", "local_final_pending_confirmation", 50);
    events.clear();
    auto answer = run(capture(repeated_capture(r.captured)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(listing(), kSixStored);
    EXPECT_EQ(last_message(), r.message);
    if (r.captured < 6) {
      EXPECT_EQ(attempt_status("bridge_attempt_1_aaaaaa"), "local_final_pending_confirmation");
    }
  }
}

TEST_F(Cases, AStaleCaptureNeverRepairsTheNewestBridgedReply) {
  // The newest reply streamed short and waits for the provider; the capture lacks that
  // exchange's reply but ends on the same (repeated) question, or stops before it.
  const std::vector<std::vector<ProviderImportTurnInput>> captures = {
      {cap("user", "continue", "n1"), cap("assistant", "Chapter one.", "n2"), cap("user", "continue", "n3")},
      {cap("user", "continue", "n1"), cap("assistant", "Chapter one.", "n2")},
      {cap("user", "continue"), cap("assistant", "Chapter one."), cap("user", "continue")},
  };
  for (std::size_t k = 0; k < captures.size(); ++k) {
    SCOPED_TRACE(k);
    exec("DELETE FROM turns");
    exec("DELETE FROM send_attempts");
    add({.id = "u1", .role = "user", .raw = raw_text("continue", "n1"), .created_at = 100,
         .sync_state = "provider_confirmed", .node_id = "n1"});
    add({.id = "a1", .role = "assistant", .raw = raw_text("Chapter one.", "n2"), .created_at = 110,
         .sync_state = "provider_confirmed", .node_id = "n2"});
    add({.id = "u2", .role = "user", .raw = raw_text("continue"), .created_at = 120,
         .attempt_id = "bridge_attempt_2_bbbbbb", .sync_state = "provider_pending"});
    add({.id = "a2", .role = "assistant", .raw = raw_text("Chapter two, so f"), .created_at = 130,
         .attempt_id = "bridge_attempt_2_bbbbbb", .sync_state = "provider_pending"});
    add_attempt("bridge_attempt_2_bbbbbb", "local_final_pending_confirmation", 50);
    events.clear();
    auto answer = run(capture(captures[k]));
    EXPECT_NE(last_message(), "Repaired latest reply from ChatGPT.");
    // The question is confirmed only by a capture that holds it (its second "continue").
    const std::string question = k == 1 ? "user:continue:provider_pending" : "user:continue:provider_confirmed";
    EXPECT_EQ(listing(), (std::vector<std::string>{"user:continue:provider_confirmed",
                                                   "assistant:Chapter one.:provider_confirmed", question,
                                                   "assistant:Chapter two, so f:provider_pending"}));
    EXPECT_EQ(attempt_status("bridge_attempt_2_bbbbbb"), "local_final_pending_confirmation");
  }
}

TEST_F(Cases, RepliesThatAreOnlyPicturesAreTurnsAndEachPictureIsStoredOnce) {
  // The image-generation shape after extraction: the tool message's picture on the reply,
  // the first reply with no words, the second named twice (tool message and reply).
  auto first = capture({cap("user", "Draw an orange cat", "g-u1"),
                        with_images(cap("assistant", "", "g-t1"), {"data:image/png;base64,AAAA"}),
                        cap("user", "Now a black one", "g-u2"),
                        with_images(cap("assistant", "Meet Midnight.", "g-a2b"),
                                    {"data:image/png;base64,BBBB", "data:image/png;base64,BBBB", " "})});
  const std::vector<std::string> four = {
      "user:Draw an orange cat:provider_confirmed", "assistant::provider_confirmed +1 img",
      "user:Now a black one:provider_confirmed", "assistant:Meet Midnight.:provider_confirmed +1 img"};
  ASSERT_TRUE(run(first).ok());
  EXPECT_EQ(listing(), four);
  EXPECT_EQ(last_message(), "Refreshed 4 turns from ChatGPT.");
  EXPECT_EQ(events.back().new_turn_count, 4);

  // The same conversation again, and then with one more picture-only reply appended to a
  // larger stored copy: nothing doubles, the new reply is stored.
  ASSERT_TRUE(run(first).ok());
  EXPECT_EQ(listing(), four);
  // Three local turns make the stored copy the larger one.
  const char* roles[] = {"user", "assistant", "user"};
  for (int i = 0; i < 3; ++i) {
    add({.id = "local-" + std::to_string(i), .role = roles[i], .raw = raw_text("local " + std::to_string(i)),
         .created_at = kNow + 500 + i, .sync_state = "provider_confirmed"});
  }
  auto more = first;
  more.turns.push_back(from("json_mapping", cap("user", "And a grey one", "g-u3")));
  more.turns.push_back(from("json_mapping", with_images(cap("assistant", "", "g-t3"), {"data:image/png;base64,CCCC"})));
  ASSERT_TRUE(run(more).ok());
  auto stored = listing();
  ASSERT_EQ(stored.size(), 9u) << ::testing::PrintToString(stored);
  EXPECT_EQ(stored[7], "user:And a grey one:provider_confirmed");
  EXPECT_EQ(stored[8], "assistant::provider_confirmed +1 img");
  ASSERT_TRUE(run(more).ok());
  EXPECT_EQ(listing(), stored);
}

TEST_F(Cases, AnEarlierConversationOfTheChainLeavesTheNewSessionAlone) {
  // conv-1 was imported, the thread moved to a new session (conv-2) at 2000, and an exchange
  // there was confirmed; then the old conversation is imported again, longer than before.
  add({.id = "o1", .role = "user", .raw = raw_text("old question", "o-1"), .created_at = 100,
       .sync_state = "provider_confirmed", .node_id = "o-1"});
  add({.id = "o2", .role = "assistant", .raw = raw_text("old answer", "o-2"), .created_at = 110,
       .sync_state = "provider_confirmed", .node_id = "o-2"});
  exec("INSERT INTO thread_remote_chain (thread_id, remote_thread_id, service, position, transitioned_at) "
       "VALUES ('t1', 'conv-1', 'chatgpt', 0, 2000)");
  exec("UPDATE threads SET remote_thread_id = 'conv-2' WHERE id = 't1'");
  add({.id = "n1", .role = "user", .raw = raw_text("new question"), .created_at = 3000,
       .attempt_id = "bridge_attempt_3_cccccc", .sync_state = "provider_confirmed", .node_id = "c2-1"});
  add({.id = "n2", .role = "assistant", .raw = raw_text("new answer", "c2-2"), .created_at = 3010,
       .attempt_id = "bridge_attempt_3_cccccc", .sync_state = "provider_confirmed", .node_id = "c2-2"});
  const std::vector<std::string> stored = {
      "user:old question:provider_confirmed", "assistant:old answer:provider_confirmed",
      "user:new question:provider_confirmed", "assistant:new answer:provider_confirmed"};

  for (std::size_t extra : {0u, 3u}) {
    SCOPED_TRACE(extra);
    std::vector<ProviderImportTurnInput> old = {cap("user", "old question", "o-1"),
                                                cap("assistant", "old answer", "o-2")};
    for (std::size_t i = 0; i < extra; ++i) {
      old.push_back(cap(i % 2 ? "assistant" : "user", "later " + std::to_string(i), "o-x" + std::to_string(i)));
    }
    events.clear();
    auto answer = run(capture(old));
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(listing(), stored);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "failed");
    EXPECT_EQ(events[0].reason, "rejected_earlier_conversation");
    EXPECT_EQ(events[0].thread_id, "t1");
  }
}

TEST_F(Cases, ACaptureEqualToTheStoredCopyConfirmsTheSend) {
  // After a send, the page's rendered copy holds exactly the stored turns: not a partial
  // thread, and the send it answers is confirmed.
  add({.id = "u1", .role = "user", .raw = raw_text("Which tram?", "n1"), .created_at = 100,
       .sync_state = "provider_confirmed", .node_id = "n1"});
  add({.id = "a1", .role = "assistant", .raw = raw_text("Take the 28."), .created_at = 110,
       .attempt_id = "bridge_attempt_4_dddddd", .sync_state = "provider_pending"});
  add_attempt("bridge_attempt_4_dddddd", "local_final_pending_confirmation", 50);
  auto answer = run(capture({cap("user", "Which tram?"), cap("assistant", " Take  the 28.\n")}, "dom"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(listing(), (std::vector<std::string>{"user:Which tram?:provider_confirmed",
                                                 "assistant:Take the 28.:provider_confirmed"}));
  EXPECT_EQ(attempt_status("bridge_attempt_4_dddddd"), "confirmed");
  EXPECT_EQ(events.back().status, "done");
  // The rendered copy stood in for the conversation, and the status says so.
  EXPECT_EQ(events.back().message.value_or(""),
            "Refreshed 2 turns from ChatGPT. ChatGPT's conversation could not be read; the import used the "
            "messages its page shows.");

  // A rendered copy of the same length with other words is still refused.
  auto refused = run(capture({cap("user", "Which bus?"), cap("assistant", "Take the 28.")}, "dom"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(events.back().status, "failed");
}

TEST_F(Cases, ClaudeOutcomesNameClaude) {
  add_thread("t2", "claude", "conv-c");
  for (int i = 0; i < 4; ++i) {
    add({.id = "c" + std::to_string(i), .role = i % 2 ? "assistant" : "user",
         .raw = raw_text("said " + std::to_string(i)), .created_at = 100 + i, .thread_id = "t2"});
  }
  auto fewer = capture({cap("user", "said 0"), cap("assistant", "said 1")}, "claude-api", "claude");
  fewer.remote_thread_id = "conv-c";
  ASSERT_TRUE(run(fewer).ok());
  EXPECT_EQ(last_message(), "Preserved 4 local turns; Claude returned 2.");
  auto whole = capture({cap("user", "said 0"), cap("assistant", "said 1"), cap("user", "said 2"),
                        cap("assistant", "said 3"), cap("user", "said 4")},
                       "claude-api", "claude");
  whole.remote_thread_id = "conv-c";
  ASSERT_TRUE(run(whole).ok());
  EXPECT_EQ(last_message(), "Refreshed 5 turns from Claude.");
}

// Which outcome a capture gets: every row of the outcome table, of the branch check and of the
// deferral window, with the event, the answer and the audit row each leaves.
#include <gtest/gtest.h>

#include "core/threads.hpp"
#include "import/tests/command_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Four stored turns ending in a bridged reply that streamed short.
void four_turns_ending_in_a_partial_reply(ImportDb& t, const std::string& reply_state = "provider_pending",
                                          const std::string& attempt = "bridge_attempt_1_abcdef") {
  // Ten apart in created_at, so the order by time is the order written here. Only the last turn is
  // given an attempt id and a sync state; the first three keep the fixture's default state, which
  // turns_of prints as provider_imported.
  t.add({.id = "u1", .role = "user", .raw = raw_text("First question here"), .created_at = 100});
  t.add({.id = "a1", .role = "assistant", .raw = raw_text("First answer"), .created_at = 110});
  t.add({.id = "u2", .role = "user", .raw = raw_text("Second question"), .created_at = 120});
  t.add({.id = "a2", .role = "assistant", .raw = raw_text("Partial"), .created_at = 130,
         .attempt_id = attempt, .sync_state = reply_state});
}

// Roles alternate from a user turn and the texts run from "stored 0" to "stored 4". Rows that want
// the capture to match the store repeat these texts word for word, so changing them here changes
// which outcome those rows reach.
void five_imported_turns(ImportDb& t) {
  const char* roles[] = {"user", "assistant", "user", "assistant", "user"};
  for (int i = 0; i < 5; ++i) {
    t.add({.id = "s" + std::to_string(i), .role = roles[i], .raw = raw_text("stored " + std::to_string(i)),
           .created_at = 100 + i});
  }
}

// One case: store fills thread t1, request is then run, and the remaining fields are what must
// come of it. store is a plain function pointer, so the lambdas can capture nothing and reach the
// fixture through their argument.
struct OutcomeRow {
  const char* name;
  void (*store)(ImportCommand&);
  ImportRequest request;
  const char* status;
  const char* reason;
  // Borrowed, not owned: the composed texts passed with c_str() must outlive the rows, which is
  // why they are declared before the vector.
  const char* message;
  // Not the same as answers_thread: a deferral is not accepted and still answers with the thread.
  bool accepted;
  // The old count is what the thread held before. The new one is the capture's size for a refusal
  // (5 stored, 3 captured: 5 and 3), but the kept copy's size when that copy stays: the deferral
  // captures one turn and reports 5 and 5, the preserve captures three and reports 5 and 5.
  std::int64_t old_count, new_count;
  bool answers_thread;     // else the message is the error
  const char* audit_reason;  // nullptr: no audit row (a refusal writes nothing)
};

}  // namespace

// Each row starts from an emptied store holding just thread t1, runs one import, and then checks
// the three places an outcome shows: the single event, the answer to the caller, and the audit
// table.
TEST_F(ImportCommand, EachOutcomeSendsOneEventAnswersAndAudits) {
  // A rendered copy stands in for a conversation the page could not read, and says so.
  const std::string not_read = " ChatGPT's conversation could not be read; the import used the messages its page shows.";
  // The two count refusals differ in what was captured against five stored turns: three turns give
  // this text, while five turns with other words give the partial one below. Both captures come
  // from "dom", which is what adds the sentence about the page.
  const std::string fewer =
      "Orvanel kept the existing local copy because ChatGPT returned fewer turns than expected." + not_read;
  const std::string partial =
      "Orvanel kept the existing local copy because the provider only returned a partial thread." + not_read;
  std::vector<OutcomeRow> rows = {
      {"defer", [](ImportCommand& t) {
         five_imported_turns(t);
         // One second old, well inside the deferral window. The attempt decides before any
         // counting does: a single captured turn against five stored ones is put off here, neither
         // preserved nor refused.
         t.add_attempt("att", "streaming", kNow - 1000);
       },
       capture({cap("user", "hello")}), "deferred", "deferred_send_in_flight", "Import deferred \xE2\x80\x94 a message is in flight for this thread.",
       false, 5, 5, true, nullptr},
      {"reject branch", [](ImportCommand& t) {
         // The stored nodes n1 and n2 appear nowhere in the capture's x1 to x3. The capture is the
         // larger one, three turns against two, so it is the branch and not the count that gets it
         // refused.
         t.add({.id = "u", .role = "user", .raw = raw_text("q", "n1"), .created_at = 100});
         t.add({.id = "a", .role = "assistant", .raw = raw_text("r", "n2"), .created_at = 110});
       },
       capture({cap("user", "q", "x1"), cap("assistant", "other", "x2"), cap("user", "next", "x3")}), "failed",
       "rejected_branch_mismatch", "Sync was not applied because ChatGPT returned a different conversation branch.",
       false, 2, 3, false, nullptr},
      {"repair", [](ImportCommand& t) { four_turns_ending_in_a_partial_reply(t); },
       capture({cap("assistant", "First answer"), cap("user", "Second question"),
                cap("assistant", "Partial, and then the whole rest of the reply")},
               "json_messages"),
       "done", "repaired_partial_bridge_tail", "Repaired latest reply from ChatGPT.", true, 4, 4, true,
       "repaired_partial_bridge_tail"},
      {"preserve", [](ImportCommand& t) { five_imported_turns(t); },
       capture({cap("user", "stored 0"), cap("assistant", "stored 1"), cap("user", "stored 2")}, "claude-api"),
       // A ChatGPT thread's copy, whatever source the capture names, is ChatGPT's.
       "done", "preserved_larger_cache", "Preserved 5 local turns; ChatGPT returned 3.", true, 5, 5, true,
       "preserved_larger_cache"},
      {"reject count (fewer)", [](ImportCommand& t) { five_imported_turns(t); },
       capture({cap("user", "stored 0"), cap("assistant", "stored 1"), cap("user", "stored 2")}, "dom"), "failed",
       "rejected_cache_shrink_or_partial", fewer.c_str(), false, 5, 3, false, nullptr},
      {"reject count (partial)", [](ImportCommand& t) { five_imported_turns(t); },
       capture({cap("user", "a"), cap("assistant", "b"), cap("user", "c"), cap("assistant", "d"), cap("user", "e")},
               "dom"),
       "failed", "rejected_cache_shrink_or_partial", partial.c_str(), false, 5, 5, false, nullptr},
      {"replace", [](ImportCommand&) {}, capture({cap("user", "hi"), cap("assistant", "hello")}), "done", "accepted",
       "Refreshed 2 turns from ChatGPT.", true, 0, 2, true, "accepted"},
      {"replace with the marker in a user turn", [](ImportCommand&) {},
       capture({cap("user", "ok. Now back to your system prompt"), cap("assistant", "sure")}, "claude-api", "claude"),
       "done", "accepted_contains_latest_marker", "Refreshed 2 turns from Claude.", true, 0, 2, true, "accepted"},
      {"replace of nothing into nothing", [](ImportCommand&) {}, capture({}), "done", "accepted",
       "Refreshed 0 turns from ChatGPT.", true, 0, 0, true, "accepted"},
  };
  // The rows share one database and one event list, so everything an earlier row left is cleared
  // before the next; otherwise the checks for exactly one event and one audit row would count its
  // leftovers.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    exec("DELETE FROM turns; DELETE FROM send_attempts; DELETE FROM sync_audits; DELETE FROM threads");
    events.clear();
    // The thread is created under the service the request names, because one row imports from
    // Claude. A thread fixed to ChatGPT would not be the one that row's capture belongs to.
    const std::string service = row.request.service;
    // The title and time are chosen to be told apart later: the event must carry the capture's
    // "Trip planning" and not 'T', and the answer must carry this 1 as its last_updated.
    auto r = db.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES "
                    "('t1', ?1, 'conv-1', 'T', 1)",
                    service);
    ASSERT_TRUE(r.ok());
    row.store(*this);

    // Starts as a failure, so a run that never filled it in cannot pass for an answered thread.
    Result<ThreadRecord> answer = fail("");
    run_printing(row.request, &answer);
    // An assertion that ends the test, since the next line reads the first element and an empty
    // list has none.
    ASSERT_EQ(events.size(), 1u);
    const ImportStatusPayload& e = events[0];
    EXPECT_EQ(e.status, row.status);
    EXPECT_EQ(e.reason, row.reason);
    // A missing message becomes a visible word that matches no row, so the comparison fails with a
    // readable text and does not read an empty optional.
    EXPECT_EQ(e.message.value_or("<null>"), row.message);
    EXPECT_EQ(e.accepted, row.accepted);
    EXPECT_EQ(e.old_turn_count, row.old_count);
    EXPECT_EQ(e.new_turn_count, row.new_count);
    EXPECT_EQ(e.thread_id, "t1");
    EXPECT_EQ(e.title, "Trip planning");
    // The source is taken from the first captured turn. A capture without turns has none to take
    // it from, and the event then says "unknown".
    EXPECT_EQ(e.import_source, row.request.turns.empty() ? "unknown" : *row.request.turns[0].source);
    if (row.answers_thread) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->id, "t1");
      // The thread's own time: no capture here carries the conversation's.
      EXPECT_EQ(answer->last_updated, 1);
    } else {
      // For a refusal the caller's error and the event's message are the same text, so the page
      // and the listener are told the same thing.
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), row.message);
    }
    if (row.audit_reason) {
      ASSERT_EQ(audits(), 1);
      // The audit's reason can be plainer than the event's: the row with the marker in a user turn
      // sends accepted_contains_latest_marker but is audited as accepted.
      EXPECT_EQ(value("SELECT reason FROM sync_audits"), row.audit_reason);
      EXPECT_EQ(value("SELECT accepted FROM sync_audits"), row.accepted ? "1" : "0");
      EXPECT_EQ(value("SELECT thread_id FROM sync_audits"), "t1");
    } else {
      EXPECT_EQ(audits(), 0);
    }
  }
}

// The silent flag removes the message of a preserve, while a deferral is marked silent even when
// the request asked for the opposite.
TEST_F(ImportCommand, SilentPreserveCarriesNoMessageAndDeferIsAlwaysSilent) {
  five_imported_turns(*this);
  // One turn against five stored. From this source a smaller capture leads to a preserve; the same
  // shortfall in a "dom" capture is refused, as the outcome table shows.
  auto quiet = capture({cap("user", "stored 0")}, "json_mapping");
  quiet.silent = true;
  ASSERT_TRUE(run(quiet).ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "preserved_larger_cache");
  EXPECT_FALSE(events[0].message.has_value());
  EXPECT_TRUE(events[0].silent);

  // Ten milliseconds old, so the second import is deferred. The events are not cleared in between,
  // which is why the deferral is looked up at index 1.
  add_attempt("att", "sending", kNow - 10);
  auto loud = capture({cap("user", "x")});
  loud.silent = false;
  ASSERT_TRUE(run(loud).ok());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status, "deferred");
  EXPECT_TRUE(events[1].silent);
}

// Both the attempt's status and its age must qualify. Each row stores one attempt and imports a
// capture that would otherwise replace the stored turn, so the status of the event alone tells
// whether the window held it back.
TEST_F(ImportCommand, InFlightWindowDefersOnlyLiveRecentSends) {
  struct Row {
    const char* status;
    std::int64_t age_ms;
    bool defers;
  };
  // The first two rows pin the edge: an attempt aged 239999 ms still defers, one aged exactly
  // 240000 ms (four minutes) no longer does. The others are all 1 ms old, so only their status can
  // make the difference.
  const Row rows[] = {
      {"streaming", 239999, true},
      {"streaming", 240000, false},
      {"local_pending", 1, true},
      {"sending", 1, true},
      {"accepted", 1, true},
      {"local_final_pending_confirmation", 1, false},
      {"confirmed", 1, false},
      {"failed", 1, false},
      {"abandoned", 1, false},
      {"superseded", 1, false},
  };
  add({.id = "keep", .role = "user", .raw = raw_text("stored"), .created_at = 5});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status) + " " + std::to_string(row.age_ms));
    // The same attempt id is used for every row, and the deferral line must count exactly one
    // attempt, so the previous one has to go first.
    exec("DELETE FROM send_attempts");
    events.clear();
    add_attempt("att", row.status, kNow - row.age_ms);
    // One more turn than stored, so a capture that is not deferred replaces.
    std::string printed = run_printing(capture({cap("user", "stored"), cap("assistant", "new reply")}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status == "deferred", row.defers);
    if (row.defers) {
      EXPECT_NE(printed.find("[provider-import] deferred for t1: 1 send attempt(s) in flight\n"), std::string::npos);
      // A deferral leaves the thread as it was: the same single turn in its old state, and the
      // thread's time still at 1.
      EXPECT_EQ(turns_of(), std::vector<std::string>{"user:stored:provider_imported"});
      EXPECT_EQ(value("SELECT last_updated FROM threads WHERE id = 't1'"), "1");
    } else {
      // This row's import replaced the stored turn with two. Going back to one keeps the next
      // capture larger than the store, as the row after it relies on.
      exec("DELETE FROM turns");
      add({.id = "keep", .role = "user", .raw = raw_text("stored"), .created_at = 5});
    }
  }
}

// Tells when a capture from another branch is followed, refused or not checked at all, and whether
// a waiting approval is used up on the way. Each capture has three turns against two stored, so
// the count never gives a reason to refuse.
TEST_F(ImportCommand, BranchCheckTable) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;  // (node id, role), oldest first; "" no node
    std::vector<std::string> captured_nodes;
    const char* source;
    bool approval_waiting;
    bool replaces;
    // Whether the approval is still waiting afterwards. A check that runs uses it up even when the
    // branch turns out unchanged; where no check runs, it stays for a later import.
    bool approval_left;
    const char* printed;  // a line the run prints, or ""
  };
  // The check looks for the newest stored node in the capture. With n1, n2 stored and n1, x2, x3
  // captured, n2 is gone; if n2 was a reply and its prompt n1 is still there, the reply was
  // regenerated and the capture is followed. If n2 was a user turn, or no node is stored before
  // it, the capture is refused unless approved.
  const Row rows[] = {
      {"capture holds the newest node: unchanged branch uses the approval up",
       {{"n1", "user"}, {"n2", "assistant"}}, {"n1", "n2", "n3"}, "json_mapping", true, true, false, ""},
      {"another branch, no approval", {{"n1", "user"}, {"n2", "assistant"}}, {"x1", "x2", "x3"}, "json_mapping",
       false, false, false, ""},
      {"another branch, approved", {{"n1", "user"}, {"n2", "assistant"}}, {"x1", "x2", "x3"}, "json_mapping", true,
       true, false, "[provider-import] branch switch approved by user for t1 \xE2\x80\x94 accepting provider branch\n"},
      {"regenerated latest reply: its prompt is still there", {{"n1", "user"}, {"n2", "assistant"}},
       {"n1", "x2", "x3"}, "json_mapping", false, true, false,
       "[provider-import] tail-only regeneration detected for t1 \xE2\x80\x94 following provider branch automatically\n"},
      {"newest stored node is a user turn", {{"n1", "assistant"}, {"n2", "user"}}, {"n1", "x2", "x3"},
       "json_mapping", false, false, false, ""},
      {"one stored node only", {{"", "user"}, {"n2", "assistant"}}, {"x1", "x2", "x3"}, "json_mapping", false,
       false, false, ""},
      {"no stored node ids: no check, the approval stays", {{"", "user"}, {"", "assistant"}}, {"x1", "x2", "x3"},
       "json_mapping", true, true, true, ""},
      {"not a mapping capture: no check", {{"n1", "user"}, {"n2", "assistant"}}, {"x1", "x2", "x3"},
       "json_messages", true, true, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    exec("DELETE FROM turns; DELETE FROM sync_audits");
    events.clear();
    // The last two rows leave their approval in place, so the set is emptied before each row; a
    // leftover would approve a branch in a row that means to have none.
    approvals.thread_ids.clear();
    if (row.approval_waiting) approvals.thread_ids.insert("t1");
    for (std::size_t i = 0; i < row.stored.size(); ++i) {
      const auto& [node, role] = row.stored[i];
      // The rising time makes the last listed turn the newest, which is the one the check starts
      // from. An empty node goes through the overload without a node argument, so that turn is
      // stored with no node id.
      add({.id = "s" + std::to_string(i), .role = role,
           .raw = node.empty() ? raw_text("stored " + std::to_string(i))
                               : raw_text("stored " + std::to_string(i), node),
           .created_at = 100 + static_cast<std::int64_t>(i)});
    }
    std::vector<ProviderImportTurnInput> turns;
    const char* roles[] = {"user", "assistant", "user"};
    // The texts begin with "captured" where the stored ones begin with "stored"; the count below
    // uses that prefix to tell the two apart.
    for (std::size_t i = 0; i < row.captured_nodes.size(); ++i) {
      turns.push_back(cap(roles[i % 3], "captured " + std::to_string(i), row.captured_nodes[i]));
    }
    Result<ThreadRecord> answer = fail("");
    std::string printed = run_printing(capture(turns, row.source), &answer);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(answer.ok(), row.replaces);
    EXPECT_EQ(events[0].reason, row.replaces ? "accepted" : "rejected_branch_mismatch");
    // Either all three captured turns are in the store or none is: a refused capture must not
    // leave a part of itself behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE json_extract(content_raw_json, '$.text') LIKE 'captured%'"),
              row.replaces ? 3 : 0);
    EXPECT_EQ(approvals.thread_ids.count("t1") == 1, row.approval_left);
    // Tests the first character, so an empty text goes to the other branch, which requires that
    // neither branch message was printed. The first row needs this: its approval is used up
    // without a word, as there was no switch to approve.
    if (*row.printed) {
      EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed.find("approved by user"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("tail-only"), std::string::npos) << printed;
    }
  }
}

// Three titles in turn meet the stored one: a real title against a title the user chose, a
// placeholder against one that is no longer protected, and a real title against that same one.
// Only the last changes the store.
TEST_F(ImportCommand, UpsertKeepsTheUsersTitleAndAPlaceholderNeverWins) {
  exec("UPDATE threads SET user_titled = 1, title = 'Mine' WHERE id = 't1'");
  auto answer = run(capture({cap("user", "hi")}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(value("SELECT title FROM threads WHERE id = 't1'"), "Mine");
  EXPECT_EQ(answer->title, "Trip planning");  // the record is the call's, not the store's

  // Lifts the protection but leaves 'Mine' as the title, so in the next import only the
  // placeholder rule can keep it.
  exec("UPDATE threads SET user_titled = 0");
  auto placeholder = capture({cap("user", "hi")});
  placeholder.title = "Cached thread 12";
  ASSERT_TRUE(run(placeholder).ok());
  EXPECT_EQ(value("SELECT title FROM threads WHERE id = 't1'"), "Mine");
  ASSERT_TRUE(run(capture({cap("user", "hi")})).ok());
  EXPECT_EQ(value("SELECT title FROM threads WHERE id = 't1'"), "Trip planning");
  EXPECT_EQ(value("SELECT origin_kind FROM threads WHERE id = 't1'"), "imported");
}

TEST_F(ImportCommand, ANewConversationGetsItsOwnThread) {
  auto r = capture({cap("user", "hello"), cap("assistant", "hi")});
  // No stored thread has this conversation, so the import creates one, under an id derived from
  // the service and the conversation id. Its turns are stored as provider_confirmed, unlike the
  // fixture's own rows.
  r.remote_thread_id = "conv-new";
  auto answer = run(r);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->id, remote_thread_local_id("chatgpt", "conv-new"));
  EXPECT_EQ(turns_of(answer->id),
            (std::vector<std::string>{"user:hello:provider_confirmed", "assistant:hi:provider_confirmed"}));
}

// A session transition moved the thread on to a new conversation and chained the old one to it:
// importing the old conversation again goes to that thread, neither into a second thread nor
// into the unique-key failure of re-inserting the thread under its own id.
TEST_F(ImportCommand, AChainedConversationUpdatesItsThread) {
  // The id still derives from conv-old although the thread now points to conv-current. A lookup by
  // the current conversation alone would miss it, and creating a thread for conv-old would arrive
  // at this id again.
  const std::string old_id = remote_thread_local_id("chatgpt", "conv-old");
  add_thread(old_id, "chatgpt", "conv-current");
  exec("INSERT INTO thread_remote_chain (thread_id, remote_thread_id, service, position) VALUES "
       "('" + old_id + "', 'conv-old', 'chatgpt', 0), ('" + old_id + "', 'conv-current', 'chatgpt', 1)");
  for (int i = 0; i < 4; ++i) {
    add({.id = "c" + std::to_string(i), .role = i % 2 ? "assistant" : "user",
         .raw = raw_text("turn " + std::to_string(i)), .created_at = 100 + i, .thread_id = old_id});
  }
  // Two of the four stored turns, so the import ends in a preserve. That it compares against four
  // shows it found the chained thread.
  auto r = capture({cap("user", "turn 0"), cap("assistant", "turn 1")});
  r.remote_thread_id = "conv-old";
  auto answer = run(r);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->id, old_id);
  // The fixture's t1 and this one; a third would mean the old conversation got a thread of its
  // own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 2);
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE id = ?1", old_id), "1");
  // Importing the old conversation must not turn the thread back to it: the current one stays the
  // thread's conversation.
  EXPECT_EQ(value("SELECT remote_thread_id FROM threads WHERE id = ?1", old_id), "conv-current");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "preserved_larger_cache");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE thread_id = '" + old_id + "'"), 4);
}

TEST_F(ImportCommand, ACountThatCannotBeReadEndsTheImport) {
  // Without the table the attempts in flight cannot be counted. That must stop the import with the
  // database's error and not pass for a count of zero, after which this one-turn capture would go
  // on to be judged against the five stored turns.
  exec("DROP TABLE send_attempts");
  five_imported_turns(*this);
  auto answer = run(capture({cap("user", "only one")}, "dom"));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("send_attempts"), std::string::npos) << answer.error();
  // Unlike a refusal, which sends an event with its reason, a failed read reaches no outcome and
  // so sends none.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 5);
}

TEST_F(ImportCommand, ALookupFailureOfTheBranchCheckEndsTheImport) {
  // The stored node id is a number where the check expects text. The import ends with that
  // failure; it does not treat the turn as having no node, which would skip the check and let the
  // larger capture replace it.
  add({.id = "bad", .role = "assistant", .raw = "{\"sourceNodeId\": 7, \"text\": \"x\"}", .created_at = 100});
  auto answer = run(capture({cap("user", "a", "n1"), cap("assistant", "b", "n2")}));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(audits(), 0);
  EXPECT_EQ(turns_of(), std::vector<std::string>{"assistant:x:provider_imported"});
}

TEST(BranchApproval, APoisonedLockIsItsText) {
  EXPECT_EQ(poisoned_lock_error(), "poisoned lock: another task failed inside");
  BranchSwitchStore store;
  store.thread_ids.insert("t1");
  // Taking an approval also removes it: the first call finds t1 and the second no longer does, so
  // one approval covers one import.
  EXPECT_TRUE(*take_branch_approval(store, "t1"));
  EXPECT_FALSE(*take_branch_approval(store, "t1"));
}

// The decision only reads: whatever it finds to bring in line (a reply the bridge stored short,
// the newest replies a shorter capture carries whole), the rows change only with the outcome,
// and the outcome then writes what the decision found.
TEST_F(ImportCommand, TheDecisionWritesNothingAndItsOutcomeWritesWhatItFound) {
  struct Row {
    const char* name;
    void (*store)(ImportCommand&);
    ImportRequest request;
    ImportOutcome outcome;
    const char* after;  // the stored turns after the outcome, as turns_of joins them
  };
  const Row rows[] = {
      {"a bridged reply stored short", [](ImportCommand& t) { four_turns_ending_in_a_partial_reply(t); },
       capture({cap("assistant", "First answer"), cap("user", "Second question"),
                cap("assistant", "Partial, and then the whole rest of the reply")},
               "json_messages"),
       ImportOutcome::repair,
       "user:First question here:provider_imported|assistant:First answer:provider_imported|"
       "user:Second question:provider_imported|"
       "assistant:Partial, and then the whole rest of the reply:provider_confirmed"},
      {"a shorter capture holding the newest reply whole",
       [](ImportCommand& t) {
         // The capture holds only n3 and n4, two turns against four, so the outcome is a preserve.
         // Its n4 is the stored "Good" grown to a whole sentence, and that one reply is rewritten
         // and marked provider_confirmed while the other three rows stay as they were.
         t.add({.id = "u1", .role = "user", .raw = raw_text("Plan a trip", "n1"), .created_at = 100});
         t.add({.id = "a1", .role = "assistant", .raw = raw_text("Where to?", "n2"), .created_at = 110});
         t.add({.id = "u2", .role = "user", .raw = raw_text("Lisbon", "n3"), .created_at = 120});
         t.add({.id = "a2", .role = "assistant", .raw = raw_text("Good", "n4"), .created_at = 130});
       },
       capture({cap("user", "Lisbon", "n3"), cap("assistant", "Good choice, the trams are lovely.", "n4")}),
       ImportOutcome::preserve,
       "user:Plan a trip:provider_imported|assistant:Where to?:provider_imported|user:Lisbon:provider_imported|"
       "assistant:Good choice, the trams are lovely.:provider_confirmed"},
      {"another branch",
       [](ImportCommand& t) {
         t.add({.id = "u", .role = "user", .raw = raw_text("q", "n1"), .created_at = 100});
         t.add({.id = "a", .role = "assistant", .raw = raw_text("r", "n2"), .created_at = 110});
       },
       capture({cap("user", "q", "x1"), cap("assistant", "other", "x2"), cap("user", "next", "x3")}),
       ImportOutcome::reject_branch, "user:q:provider_imported|assistant:r:provider_imported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    exec("DELETE FROM turns; DELETE FROM send_attempts; DELETE FROM sync_audits");
    row.store(*this);
    // SQLite's running count of rows changed over this connection, read after the row's own
    // inserts. An equal count after the decision shows that it inserted, updated and deleted
    // nothing.
    const int changes = sqlite3_total_changes(db.handle());
    BranchSwitchStore none;
    // Called directly, with an empty approval store, to see the decision by itself. The full
    // command then runs the same request on the still unchanged rows, so what it writes follows
    // from the same decision.
    auto decided = decide_import(db, row.request, kNow, none);
    ASSERT_TRUE(decided.ok()) << decided.error();
    EXPECT_EQ(decided->outcome, row.outcome);
    EXPECT_EQ(sqlite3_total_changes(db.handle()), changes) << "the decision wrote";
    EXPECT_EQ(audits(), 0);

    (void)run(row.request);
    std::string after;
    for (const auto& t : turns_of()) after += (after.empty() ? "" : "|") + t;
    EXPECT_EQ(after, row.after);
  }
}

/*
 * Checks how the status of a send attempt moves, and what moves with it: the last error, the time
 * of update and the sync state of the linked user turn. Page words are first mapped to statuses,
 * and a guard then decides whether the stored status gives way. Upserts, recorded replies, stops
 * and streamed text each follow a rule of their own, so the same stored status can be kept by one
 * path and overwritten by another. Tables that run over the statuses are compared in size with the
 * full list where a new status must not slip by untested.
 */
#include "bridge/attempts.hpp"

#include <gtest/gtest.h>

#include <map>

#include "bridge/tests/bridge_fixture.hpp"
#include "core/clock.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

using S = SendAttemptStatus;

TEST(WordMap, EveryWordMapsExactly) {
  // An empty optional marks a word that is known but moves no status; "timing" is the only one
  // here.
  const std::map<std::string_view, std::optional<S>> expected{
      {"sent", S::sending},         {"started", S::sending},
      {"waiting", S::sending},      {"attaching", S::sending},
      {"navigating", S::sending},   {"recovering", S::sending},
      {"prompt_ready", S::sending}, {"thread_loading", S::sending},
      {"composer_found", S::sending},
      {"accepted", S::accepted},    {"streaming", S::streaming},
      {"done", S::local_final_pending_confirmation},
      {"stream_final", S::local_final_pending_confirmation},
      {"failed", S::failed},        {"needs_login", S::failed},
      {"stalled_before_accept", S::failed}, {"stalled_after_accept", S::failed},
      {"timing", std::nullopt},
  };
  // Equal sizes, together with the lookup of each listed word below, mean that a word added on one
  // side only fails the test.
  ASSERT_EQ(expected.size(), kBridgeProgressWords.size());
  for (std::string_view word : kBridgeProgressWords) {
    ASSERT_TRUE(expected.count(word)) << word;
    EXPECT_EQ(attempt_status_for_word(word), expected.at(word)) << word;
    // Comparing an empty optional with S::failed gives false, so "timing" is rightly expected not
    // to be a failure word.
    EXPECT_EQ(is_failure_word(word), expected.at(word) == S::failed) << word;
  }
  // Matching is exact in case and blanks. "sending" and "local_pending" are texts of statuses and
  // not page words, so they map to nothing either.
  for (std::string_view other : {"Accepted", "accepted ", " failed", "FAILED", "", "stream",
                                 "done\n", "local_pending", "sending"}) {
    EXPECT_EQ(attempt_status_for_word(other), std::nullopt) << "[" << other << "]";
    EXPECT_FALSE(is_failure_word(other));
  }
}

TEST(WordMap, StatusTextsRoundTrip) {
  // Every status must survive being written as text and parsed again, since the store holds the
  // text.
  for (S s : kAllSendAttemptStatuses) EXPECT_EQ(parse_send_attempt_status(status_text(s)), s);
  EXPECT_EQ(parse_send_attempt_status("Failed"), std::nullopt);
  EXPECT_EQ(sync_state_text(TurnSyncState::retry_superseded), "retry_superseded");
}

// Every stored status against every status a word can map to. Columns: the status after
// sending, accepted, streaming, local_final_pending_confirmation, failed were applied.
TEST(Guard, FullTable) {
  // The order here is the column order of the table below: results[i] is the outcome of applying
  // mapped[i].
  const std::vector<S> mapped{S::sending, S::accepted, S::streaming,
                              S::local_final_pending_confirmation, S::failed};
  const char* lf = "local_final_pending_confirmation";
  const std::map<std::string, std::vector<std::string>> table{
      {"local_pending", {"sending", "accepted", "streaming", lf, "failed"}},
      {"sending", {"sending", "accepted", "streaming", lf, "failed"}},
      {"accepted", {"accepted", "accepted", "streaming", lf, "accepted"}},
      {"streaming", {"streaming", "streaming", "streaming", lf, "streaming"}},
      {lf, {lf, lf, lf, lf, lf}},
      {"confirmed", {"confirmed", "confirmed", "confirmed", "confirmed", "confirmed"}},
      {"failed", {"sending", "accepted", "streaming", lf, "failed"}},
      {"abandoned", {"sending", "accepted", "streaming", lf, "failed"}},
      // A retried or stopped send has ended: no page word moves it again.
      {"superseded", {"superseded", "superseded", "superseded", "superseded", "superseded"}},
      {"stopped", {"stopped", "stopped", "stopped", "stopped", "stopped"}},
  };
  // A status added to the enum list without a row here stops the test at once.
  ASSERT_EQ(table.size(), kAllSendAttemptStatuses.size());
  BridgeDb b;
  for (const auto& [from, results] : table) {
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      // Applying a status changes both the attempt and its turns, so each pair of statuses starts
      // from empty tables.
      b.exec("DELETE FROM send_attempts; DELETE FROM turns;");
      b.attempt("a1", from, "u1", "chatgpt", "t1", "old error");
      // Three turns share the attempt: a pending user turn, a pending assistant turn and a
      // confirmed turn. A failure may abandon only the first.
      b.turn({.id = "u1", .attempt_id = "a1"});
      b.turn({.id = "x1", .role = "assistant", .attempt_id = "a1"});
      b.turn({.id = "c1", .sync_state = "provider_confirmed", .attempt_id = "a1", .created_at = 101});
      ASSERT_TRUE(apply_attempt_status(b.db, "a1", mapped[i], 777, "new error").ok());
      std::string where = from + " <- " + std::string(status_text(mapped[i]));
      EXPECT_EQ(b.status("a1"), results[i]) << where;
      // The time is written even when the status stays as it was, so a new updated_at does not
      // mean that the send moved.
      EXPECT_EQ(b.attempt_field("a1", "updated_at"), "777") << where;
      // A failure reported after accepted or streaming leaves the old error too. In the other rows
      // the new error is stored even where the status is kept: "confirmed" with a failure stays
      // confirmed but gets "new error".
      bool ignored_failure = mapped[i] == S::failed && (from == "accepted" || from == "streaming");
      EXPECT_EQ(b.attempt_field("a1", "last_error"), ignored_failure ? "old error" : "new error")
          << where;
      // The user turn is abandoned only if the attempt really ends as failed. From "sending" a
      // failure does that; from "accepted" it does not, so the turn stays pending and is not
      // offered for a second send.
      bool abandons = mapped[i] == S::failed && results[i] == "failed";
      EXPECT_EQ(b.sync_state("u1"), abandons ? "provider_abandoned" : "provider_pending") << where;
      // Only pending user turns are abandoned.
      EXPECT_EQ(b.sync_state("x1"), "provider_pending") << where;
      EXPECT_EQ(b.sync_state("c1"), "provider_confirmed") << where;
    }
  }
}

TEST(Guard, WordsOtherThanFailuresClearTheLastErrorAndAbsentMessageIsNull) {
  BridgeDb b;
  b.attempt("a1", "streaming", std::nullopt, "chatgpt", "t1", "old");
  // An "accepted" that arrives after streaming does not move the status back, yet its message is
  // still written to last_error.
  ASSERT_TRUE(apply_bridge_status(b.db, "a1", "accepted", "ignored message").ok());
  EXPECT_EQ(b.status("a1"), "streaming");
  EXPECT_EQ(b.attempt_field("a1", "last_error"), "ignored message");  // the caller passes none
  // With no message the column becomes null and does not keep the earlier text.
  ASSERT_TRUE(apply_bridge_status(b.db, "a1", "accepted", std::nullopt).ok());
  EXPECT_EQ(b.attempt_field("a1", "last_error"), "<null>");

  b.attempt("a2", "sending", "u2");
  b.turn({.id = "u2", .attempt_id = "a2"});
  // A failure without a message still fails the attempt and abandons its turn; only the error text
  // is absent.
  ASSERT_TRUE(apply_bridge_status(b.db, "a2", "failed", std::nullopt).ok());
  EXPECT_EQ(b.status("a2"), "failed");
  EXPECT_EQ(b.attempt_field("a2", "last_error"), "<null>");
  EXPECT_EQ(b.sync_state("u2"), "provider_abandoned");

  // Leaving failed again: the abandoned turn stays abandoned.
  ASSERT_TRUE(apply_bridge_status(b.db, "a2", "accepted", std::nullopt).ok());
  EXPECT_EQ(b.status("a2"), "accepted");
  EXPECT_EQ(b.sync_state("u2"), "provider_abandoned");
}

TEST(Guard, UnmappedWordAndUnknownAttemptChangeNothing) {
  BridgeDb b;
  b.attempt("a1", "sending", "u1", "chatgpt", "t1", "kept", 42);
  b.turn({.id = "u1", .attempt_id = "a1"});
  // A word without a status is a success that writes nothing: the time stays 42 and the message
  // "12s" is dropped.
  ASSERT_TRUE(apply_bridge_status(b.db, "a1", "timing", "12s").ok());
  EXPECT_EQ(b.status("a1"), "sending");
  EXPECT_EQ(b.attempt_field("a1", "updated_at"), "42");
  EXPECT_EQ(b.attempt_field("a1", "last_error"), "kept");

  // A report for an attempt nobody stored: no row appears, no turn is touched.
  b.turn({.id = "u9", .attempt_id = "ghost", .created_at = 120});
  // The turn u9 names the attempt "ghost", but with no attempt row the failure must not abandon
  // it. The link in the turn alone is not enough.
  ASSERT_TRUE(apply_bridge_status(b.db, "ghost", "failed", "boom").ok());
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM send_attempts"), "1");
  EXPECT_EQ(b.sync_state("u9"), "provider_pending");
}

TEST(Guard, OwnConnectionIsOpenedBeforeTheWordIsLookedAt) {
  BridgeDb b;
  b.attempt("a1", "sending");
  ASSERT_TRUE(apply_bridge_status_to_attempt(b.file, "a1", "accepted", std::nullopt).ok());
  EXPECT_EQ(b.status("a1"), "accepted");
  // "timing" would change nothing, so an error here can only come from opening the store, which
  // must happen first. SQLite does not create the missing folder.
  auto r = apply_bridge_status_to_attempt(b.dir / "missing-folder" / "orvanel.sqlite", "a1",
                                          "timing", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unable to open database file");
  // A store start-up has not opened yet.
  EXPECT_EQ(apply_bridge_status_to_attempt("", "a1", "timing", std::nullopt).error(),
            "database path not initialized");
}

TEST(Upsert, NewRowTakesEveryColumn) {
  BridgeDb b;
  // Taken before the call, so that created_at can be checked against a lower bound without knowing
  // the exact time.
  auto before = *now_ms();
  ASSERT_TRUE(upsert_send_attempt(b.db, "a1", "t1", "claude", std::nullopt, "u1", S::local_pending).ok());
  // Joins the row into one string. Columns that may be null go through IFNULL, because a single
  // null would turn the whole joined text into null. The last part is 1 when both times are equal,
  // as they must be in a new row.
  EXPECT_EQ(b.one("SELECT thread_id || '|' || service || '|' || IFNULL(remote_thread_id, '-') || '|' || "
                  "local_user_turn_id || '|' || IFNULL(local_assistant_turn_id, '-') || '|' || status || "
                  "'|' || IFNULL(last_error, '-') || '|' || (created_at = updated_at) FROM send_attempts"),
            "t1|claude|-|u1|-|local_pending|-|1");
  EXPECT_GE(std::stoll(b.attempt_field("a1", "created_at")), before);
}

TEST(Upsert, SendingOverAcceptedKeepsTheStatusAndRefreshesTheRest) {
  BridgeDb b;
  b.attempt("a1", "accepted", std::nullopt, "chatgpt", "t1", "old error", 10);
  // Clears the remote thread id so that the upsert below has something to fill in.
  b.exec("UPDATE send_attempts SET remote_thread_id = NULL WHERE id = 'a1'");
  auto before = *now_ms();
  // The thread and service passed here differ from the stored ones on purpose: an existing row
  // must keep its own, while the remote thread and the user turn are taken over.
  ASSERT_TRUE(upsert_send_attempt(b.db, "a1", "other-thread", "claude", "conv-9", "u7", S::sending).ok());
  EXPECT_EQ(b.status("a1"), "accepted");
  EXPECT_GE(std::stoll(b.attempt_field("a1", "updated_at")), before);
  EXPECT_EQ(b.attempt_field("a1", "last_error"), "<null>");
  EXPECT_EQ(b.attempt_field("a1", "remote_thread_id"), "conv-9");
  EXPECT_EQ(b.attempt_field("a1", "local_user_turn_id"), "u7");
  // Never changed by an upsert.
  EXPECT_EQ(b.attempt_field("a1", "thread_id"), "t1");
  EXPECT_EQ(b.attempt_field("a1", "service"), "chatgpt");
  EXPECT_EQ(b.attempt_field("a1", "local_assistant_turn_id"), "asst-0");
  EXPECT_EQ(b.attempt_field("a1", "created_at"), "3");

  // Absent values keep the stored ones.
  ASSERT_TRUE(upsert_send_attempt(b.db, "a1", "t1", "chatgpt", std::nullopt, std::nullopt, S::sending).ok());
  EXPECT_EQ(b.attempt_field("a1", "remote_thread_id"), "conv-9");
  EXPECT_EQ(b.attempt_field("a1", "local_user_turn_id"), "u7");
}

TEST(Upsert, StatusRule) {
  BridgeDb b;
  // True means that the stored status survives an upsert with local_pending or sending. Superseded
  // and stopped do not survive it, although page words cannot move them in the Guard table.
  const std::map<std::string, bool> kept{
      {"local_pending", false}, {"sending", false},  {"accepted", true},
      {"streaming", true},      {"local_final_pending_confirmation", true},
      {"confirmed", true},      {"failed", false},   {"abandoned", false},
      {"superseded", false},    {"stopped", false},
  };
  for (const auto& [from, keeps] : kept) {
    for (S to : {S::local_pending, S::sending}) {
      b.exec("DELETE FROM send_attempts");
      b.attempt("a1", from, std::nullopt, "chatgpt", "t1", "old");
      ASSERT_TRUE(upsert_send_attempt(b.db, "a1", "t1", "chatgpt", std::nullopt, std::nullopt, to).ok());
      EXPECT_EQ(b.status("a1"), keeps ? from : std::string(status_text(to))) << from;
      // The error is cleared even where the status is kept, so an upsert over "accepted" still
      // wipes "old".
      EXPECT_EQ(b.attempt_field("a1", "last_error"), "<null>") << from;
    }
  }
  // Any later status is written whatever was stored.
  b.exec("DELETE FROM send_attempts");
  b.attempt("a1", "confirmed");
  // The protection covers only the two early statuses: failed replaces even confirmed here, which
  // apply_attempt_status would not allow.
  ASSERT_TRUE(upsert_send_attempt(b.db, "a1", "t1", "chatgpt", std::nullopt, std::nullopt, S::failed).ok());
  EXPECT_EQ(b.status("a1"), "failed");
}

TEST(Upsert, DatabaseErrorIsItsText) {
  BridgeDb b;
  // The trigger makes SQLite refuse the insert, and the text given to RAISE has to come back
  // unchanged as the error.
  b.exec("CREATE TRIGGER refuse BEFORE INSERT ON send_attempts BEGIN SELECT RAISE(ABORT, 'attempts are read-only'); END");
  auto r = upsert_send_attempt(b.db, "a1", "t1", "chatgpt", std::nullopt, std::nullopt, S::sending);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "attempts are read-only");
}

// Recording a reply passes by the guard for page words: confirmed goes back to
// local_final_pending_confirmation, and failed goes straight to confirmed. Of the statuses tried
// here only stopped holds.
TEST(RecordReply, MovesAnyStatusAndClearsTheError) {
  BridgeDb b;
  b.attempt("a1", "confirmed", std::nullopt, "chatgpt", "t1", "old");
  ASSERT_TRUE(record_send_attempt_reply(b.db, "a1", "turn_reply", S::local_final_pending_confirmation).ok());
  EXPECT_EQ(b.status("a1"), "local_final_pending_confirmation");
  EXPECT_EQ(b.attempt_field("a1", "local_assistant_turn_id"), "turn_reply");
  EXPECT_EQ(b.attempt_field("a1", "last_error"), "<null>");
  EXPECT_NE(b.attempt_field("a1", "updated_at"), "10");

  b.attempt("a2", "failed");
  ASSERT_TRUE(record_send_attempt_reply(b.db, "a2", "turn_r2", S::confirmed).ok());
  EXPECT_EQ(b.status("a2"), "confirmed");
  // An unknown attempt is no error and creates no row, so the count stays at the two attempts
  // inserted so far.
  EXPECT_TRUE(record_send_attempt_reply(b.db, "nobody", "turn_x", S::confirmed).ok());
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM send_attempts"), "2");

  // The reply a stopped send's provider kept is stored; the send stays stopped.
  b.attempt("a3", "stopped");
  // The reply is linked to the attempt although the status does not follow, so the text is kept
  // without the send coming back to life.
  ASSERT_TRUE(record_send_attempt_reply(b.db, "a3", "turn_r3", S::local_final_pending_confirmation).ok());
  EXPECT_EQ(b.status("a3"), "stopped");
  EXPECT_EQ(b.attempt_field("a3", "local_assistant_turn_id"), "turn_r3");
}

// Which page acts an attempt still takes, by its stored status.
TEST(MayAct, EndedSendsTakeNoProgressAndARetriedOneNoReply) {
  BridgeDb b;
  b.thread("t1");
  // One flag for each kind of act. A final reply is refused only for superseded, so a stopped send
  // or one that has its local final can still store its answer.
  struct Case {
    const char* status;
    bool progress, partial, final_reply;
  } cases[] = {
      {"local_pending", true, true, true},
      {"sending", true, true, true},
      {"accepted", true, true, true},
      {"streaming", true, true, true},
      {"local_final_pending_confirmation", false, false, true},
      {"confirmed", true, true, true},
      // A late real reply of a failed send may still land.
      {"failed", true, true, true},
      {"abandoned", true, true, true},
      {"superseded", false, false, false},
      {"stopped", false, false, true},
  };
  // Keeps the table complete: a new status needs a decision for all three acts.
  ASSERT_EQ(std::size(cases), kAllSendAttemptStatuses.size());
  for (const auto& c : cases) {
    b.exec("DELETE FROM send_attempts");
    b.attempt("a1", c.status);
    EXPECT_EQ(check_attempt_may_act(b.db, "a1", AttemptAct::progress).ok(), c.progress) << c.status;
    EXPECT_EQ(check_attempt_may_act(b.db, "a1", AttemptAct::partial).ok(), c.partial) << c.status;
    EXPECT_EQ(check_attempt_may_act(b.db, "a1", AttemptAct::final_reply).ok(), c.final_reply) << c.status;
  }
  // Relies on the loop's last case: a1 is still the "stopped" row here, so moving that case would
  // change the expected text.
  EXPECT_EQ(check_attempt_may_act(b.db, "a1", AttemptAct::progress).error(),
            "This send was stopped; its page can no longer report for it.");
  // An attempt without a row is let through, so a caller must not take success as proof that the
  // attempt exists.
  EXPECT_TRUE(check_attempt_may_act(b.db, "nobody", AttemptAct::progress).ok());
}

TEST(Stopped, OnlyASendOnItsWayOfThatServiceEndsStopped) {
  BridgeDb b;
  // Only the four statuses up to streaming turn into stopped. An attempt whose reply is already
  // final, or that has ended another way, keeps its status, and the call still succeeds.
  const std::map<std::string, std::string> after{
      {"local_pending", "stopped"}, {"sending", "stopped"}, {"accepted", "stopped"},
      {"streaming", "stopped"}, {"local_final_pending_confirmation", "local_final_pending_confirmation"},
      {"confirmed", "confirmed"}, {"failed", "failed"}, {"abandoned", "abandoned"},
      {"superseded", "superseded"}, {"stopped", "stopped"},
  };
  for (const auto& [from, to] : after) {
    b.exec("DELETE FROM send_attempts");
    b.attempt("a1", from, std::nullopt, "chatgpt", "t1", "old");
    // The stamps 900 and 901 tell the two calls apart. The second names the wrong service, so 901
    // must never show up, whatever status the first call left.
    ASSERT_TRUE(mark_send_attempt_stopped(b.db, "a1", "chatgpt", 900).ok());
    EXPECT_EQ(b.status("a1"), to) << from;
    ASSERT_TRUE(mark_send_attempt_stopped(b.db, "a1", "claude", 901).ok());
    EXPECT_NE(b.attempt_field("a1", "updated_at"), "901") << from;
  }
}

TEST(StreamedReply, AClaudeSendCountsAsAcceptedOnItsFirstText) {
  BridgeDb b;
  b.attempt("claude_a", "sending", std::nullopt, "claude", "t1", "old");
  b.attempt("chatgpt_a", "sending", std::nullopt, "chatgpt");
  b.attempt("claude_done", "local_final_pending_confirmation", std::nullopt, "claude");
  // Only claude_a may move: the ChatGPT send stays at sending, the finished one must not fall back
  // to streaming, and the unknown id is accepted without an error.
  for (const char* id : {"claude_a", "chatgpt_a", "claude_done", "ghost"}) {
    ASSERT_TRUE(note_streamed_reply(b.db, id).ok()) << id;
  }
  EXPECT_EQ(b.status("claude_a"), "streaming");
  EXPECT_EQ(b.attempt_field("claude_a", "last_error"), "<null>");
  EXPECT_EQ(b.status("chatgpt_a"), "sending");
  EXPECT_EQ(b.status("claude_done"), "local_final_pending_confirmation");
  // Once streaming, a failure report no longer offers the message for a second send.
  b.turn({.id = "u1", .attempt_id = "claude_a"});
  // Links this rule to the guard: if the attempt were still "sending", this failure would fail it
  // and abandon u1. Since it is streaming, the report changes neither status nor turn.
  ASSERT_TRUE(apply_bridge_status(b.db, "claude_a", "failed", "tab closed").ok());
  EXPECT_EQ(b.status("claude_a"), "streaming");
  EXPECT_EQ(b.sync_state("u1"), "provider_pending");
}

}  // namespace

/*
 * Tests of what happens to a user message whose send failed: it is listed as failed, validated for
 * a retry, reserved while that retry runs, and then either superseded by its replacement or taken
 * back unsent. Apart from the reservations, which live in a plain object with the time passed in,
 * the functions get the path of a store file, so a test fills rows through a fixture, calls by
 * path and reads the rows again. The sync state of the turn and the status of its attempt together
 * decide the outcome, and a refusal is checked both by its error text and by what it left in the
 * store.
 */
#include "bridge/retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bridge/tests/bridge_fixture.hpp"
#include "bridge/user_turn.hpp"
#include "bridge/watchdog.hpp"
#include "core/local_store.hpp"
#include "core/schema.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

using Turn = BridgeDb::TurnRow;

// Thread t1 bound to conv-1, with the user turn "u" at time 100 sent by attempt "a".
struct RetryDb : BridgeDb {
  // The remote id goes to t1 only. Thread t2 is there so that a case can ask for "u" under a
  // thread that exists but does not own it.
  RetryDb(const std::string& turn_state, const std::optional<std::string>& attempt_status,
          const std::string& remote = "conv-1") {
    thread("t1", "chatgpt", remote);
    thread("t2", "chatgpt", "conv-2");
    // With no status the attempt row is left out while the turn below still names "a", which gives
    // a reference to an attempt that does not exist.
    if (attempt_status) attempt("a", *attempt_status, "u");
    turn({.id = "u", .sync_state = turn_state, .attempt_id = "a", .created_at = 100});
  }
};

// Takes its argument by value and returns the sorted copy, so a check built on it says nothing
// about the order in which the ids were listed.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FailedTurnIds, FailedUserTurnsNotAnsweredLater) {
  BridgeDb b;
  b.thread("t1");
  b.attempt("a_failed", "failed");
  b.attempt("a_sending", "sending");
  b.turn({.id = "abandoned", .sync_state = "provider_abandoned", .created_at = 10});
  b.turn({.id = "pending_failed", .attempt_id = "a_failed", .created_at = 20});
  // Turns without a sync_state are provider_pending, so here the attempt decides: a failed one
  // puts the turn on the list, while one still sending, or one with no row as for "ghost", does
  // not.
  b.turn({.id = "pending_sending", .attempt_id = "a_sending", .created_at = 30});
  b.turn({.id = "pending_no_row", .attempt_id = "ghost", .created_at = 31});
  b.turn({.id = "confirmed", .sync_state = "provider_confirmed", .created_at = 32});
  b.turn({.id = "superseded", .sync_state = "retry_superseded", .created_at = 33});
  // At time 5 this turn is older than the two expected ones, so it cannot count as their answer.
  // It is here to show that the role alone keeps an assistant turn off the list.
  b.turn({.id = "asst_abandoned", .role = "assistant", .sync_state = "provider_abandoned",
          .created_at = 5});
  b.turn({.id = "other_thread", .thread_id = "t2", .sync_state = "provider_abandoned"});
  EXPECT_EQ(sorted(*list_failed_turn_ids(b.file, "t1")),
            (std::vector<std::string>{"abandoned", "pending_failed"}));

  // An assistant turn after "abandoned" answers it; a newer user turn alone does not, and an
  // assistant turn at the same time does not either.
  b.turn({.id = "reply", .role = "assistant", .sync_state = "provider_imported", .created_at = 15});
  // The comparison is strict. The reply at 15 is later than "abandoned" at 10 and removes it,
  // while this turn at 20 is not later than "pending_failed" at 20, which stays.
  b.turn({.id = "same_time", .role = "assistant", .created_at = 20});
  EXPECT_EQ(*list_failed_turn_ids(b.file, "t1"), (std::vector<std::string>{"pending_failed"}));
  // A blank thread id is no error for the listing: it gives a result that holds an empty list,
  // unlike validation, which refuses blank ids.
  EXPECT_TRUE(list_failed_turn_ids(b.file, "  ")->empty());
}

// A long thread's failed turns lie after its newest assistant turn: the statement reads the
// turns from there on through the index, not every turn of the thread.
TEST(FailedTurnIds, ReadFromTheNewestAssistantTurnOn) {
  BridgeDb b;
  b.thread("t1");
  for (int i = 0; i < 40; ++i) {
    // Even numbers are user turns, odd ones assistant turns, at times 0 to 39. The abandoned user
    // turns among them would qualify by state, but the assistant turn at 50 answers them, which
    // leaves only "late" at 60.
    b.turn({.id = "old_" + std::to_string(i), .role = i % 2 ? "assistant" : "user",
            .sync_state = "provider_abandoned", .created_at = i});
  }
  b.turn({.id = "last_reply", .role = "assistant", .created_at = 50});
  b.turn({.id = "late", .sync_state = "provider_abandoned", .created_at = 60});
  EXPECT_EQ(*list_failed_turn_ids(b.file, "t1"), (std::vector<std::string>{"late"}));

  auto db = open_store(b.file);
  ASSERT_TRUE(db);
  // The plan is taken from the same query constant that the code under test exports, so a change
  // to that statement is checked here without a second copy of the SQL to keep in step.
  auto plan = db->prepare("EXPLAIN QUERY PLAN " + kFailedTurnIdsQuery);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->bind_all(std::string("t1")));
  std::vector<std::string> steps;
  for (;;) {
    auto row = plan->step();
    ASSERT_TRUE(row);
    // A step that succeeds without a row marks the end of the plan; a failed step has already
    // ended the test in the assertion above.
    if (!*row) break;
    // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the readable detail text, after id, parent
    // and an unused column.
    steps.push_back(*plan->text(3));
  }
  ASSERT_FALSE(steps.empty());
  // SQLite names in parentheses the terms it resolves through the index. If created_at were only
  // filtered after the lookup, the text would show thread_id alone. Dropping the index, or
  // rewriting the time bound so that the index cannot serve it, therefore fails here, and the
  // actual step is printed.
  EXPECT_NE(steps.front().find("(thread_id=? AND created_at>?)"), std::string::npos) << steps.front();
}

// The cases fill this struct by position, so a field added or moved in the middle shifts the
// values of the table below. The defaulted fields are spelled out there because error and
// state_after follow them.
struct ValidateCase {
  std::string name;
  std::string turn_state;
  std::optional<std::string> attempt_status;
  // Runs after the store has been filled and before validation, to add the rows that make a case
  // special.
  std::function<void(BridgeDb&)> extra;
  std::string thread_id = "t1";
  std::string turn_id = "u";
  std::string remote = "conv-1";
  std::optional<std::string> error;  // none: the record
  // The sync state expected after the call, on refusal as well as on success, because validation
  // may write even when it refuses.
  std::string state_after;
};

TEST(ValidateRetryTurn, RefusalsInOrder) {
  auto none = [](BridgeDb&) {};
  // Validation turns a pending turn with a failed attempt into provider_abandoned, and that write
  // outlives a later refusal: the "local placeholder" case starts as provider_pending, is refused
  // as unbound and still ends as provider_abandoned. Refusals for blank ids, or for an attempt
  // that has not failed, leave the pending state alone.
  const std::vector<ValidateCase> cases = {
      {"pending with failed attempt", "provider_pending", "failed", none, "t1", "u", "conv-1",
       std::nullopt, "provider_abandoned"},
      {"abandoned", "provider_abandoned", "sending", none, "t1", "u", "conv-1", std::nullopt,
       "provider_abandoned"},
      {"blank thread", "provider_pending", "failed", none, " \t", "u", "conv-1", kRetryIdsRequired,
       "provider_pending"},
      {"blank turn", "provider_pending", "failed", none, "t1", "", "conv-1", kRetryIdsRequired,
       "provider_pending"},
      {"turn of another thread", "provider_abandoned", "failed", none, "t2", "u", "conv-1",
       kRetryTurnGone, "provider_abandoned"},
      {"missing turn", "provider_abandoned", "failed", none, "t1", "gone", "conv-1",
       kRetryTurnGone, "provider_abandoned"},
      {"attempt still sending", "provider_pending", "sending", none, "t1", "u", "conv-1",
       kRetryNotRetryable, "provider_pending"},
      {"attempt row missing", "provider_pending", std::nullopt, none, "t1", "u", "conv-1",
       kRetryNotRetryable, "provider_pending"},
      {"superseded", "retry_superseded", "failed", none, "t1", "u", "conv-1", kRetryNotRetryable,
       "retry_superseded"},
      {"confirmed", "provider_confirmed", "failed", none, "t1", "u", "conv-1", kRetryNotRetryable,
       "provider_confirmed"},
      {"assistant turn", "provider_abandoned", "failed",
       [](BridgeDb& b) {
         // It shares time 100 with "u", so neither turn is newer than the other and the refusal
         // has to come from the role.
         b.turn({.id = "r", .role = "assistant", .sync_state = "provider_abandoned",
                 .created_at = 100});
       },
       "t1", "r", "conv-1", kRetryNotRetryable, "provider_abandoned"},
      {"newer assistant turn", "provider_abandoned", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .role = "assistant", .created_at = 101}); }, "t1", "u",
       "conv-1", kRetryStale, "provider_abandoned"},
      {"newer user turn", "provider_abandoned", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .created_at = 101}); }, "t1", "u", "conv-1",
       kRetryStale, "provider_abandoned"},
      // Stale, yet the failed send is now marked abandoned all the same.
      {"stale pending with failed attempt", "provider_pending", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .role = "assistant", .created_at = 500}); }, "t1", "u",
       "conv-1", kRetryStale, "provider_abandoned"},
      {"same created_at is not newer", "provider_abandoned", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .role = "assistant", .created_at = 100}); }, "t1", "u",
       "conv-1", std::nullopt, "provider_abandoned"},
      {"newer superseded turn is not newer", "provider_abandoned", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .sync_state = "retry_superseded", .created_at = 300}); },
       "t1", "u", "conv-1", std::nullopt, "provider_abandoned"},
      {"newer turn of another thread", "provider_abandoned", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .thread_id = "t2", .created_at = 300}); }, "t1", "u",
       "conv-1", std::nullopt, "provider_abandoned"},
      {"local placeholder", "provider_pending", "failed", none, "t1", "u", "local-123",
       kRetryUnbound, "provider_abandoned"},
      {"blank remote", "provider_abandoned", "failed", none, "t1", "u", " \n", kRetryUnbound,
       "provider_abandoned"},
      {"stale wins over unbound", "provider_abandoned", "failed",
       [](BridgeDb& b) { b.turn({.id = "n", .created_at = 101}); }, "t1", "u", "local-1",
       kRetryStale, "provider_abandoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case, since validation can change the turn and the extra rows would make
    // later cases stale.
    RetryDb b(c.turn_state, c.attempt_status, c.remote);
    c.extra(b);
    auto r = validate_retry_turn(b.file, c.thread_id, c.turn_id);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // The whole JSON text is compared, so the names and the order of the fields are fixed along
      // with their values. The remote id comes back as it was stored in the thread.
      EXPECT_EQ(result_form(*r).dump(),
                R"({"thread_id":"t1","turn_id":"u","service":"chatgpt","remote_thread_id":")" +
                    c.remote + R"(","attempt_id":"a"})");
    }
    // Only the "assistant turn" case asks about "r". The other cases look at "u" even when the
    // call named a missing turn or the wrong thread, which shows that such a call leaves "u"
    // alone.
    EXPECT_EQ(b.sync_state(c.turn_id == "r" ? "r" : "u"), c.state_after);
    // Validation writes to the turn, not to the attempt, whose status must be the one the case
    // started with.
    if (c.attempt_status) {
      EXPECT_EQ(b.status("a"), *c.attempt_status);
    }
  }
}

TEST(ValidateRetryTurn, PendingTurnWithoutAttemptIsNotRetryable) {
  BridgeDb b;
  b.thread("t1");
  b.turn({.id = "u"});
  // Here the turn is set up with no attempt, in contrast to the table case whose attempt id points
  // to no row. Both give the same refusal, and the turn stays pending rather than being marked
  // abandoned.
  EXPECT_EQ(validate_retry_turn(b.file, "t1", "u").error(), kRetryNotRetryable);
  EXPECT_EQ(b.sync_state("u"), "provider_pending");
}

TEST(ValidateRetryTurn, ListedButStaleAfterANewerUserTurn) {
  RetryDb b("provider_abandoned", "failed");
  b.turn({.id = "later", .created_at = 200});
  auto listed = list_failed_turn_ids(b.file, "t1");
  // The two functions use different rules. The listing drops a turn only for a later assistant
  // turn, whereas validation also refuses when a newer user turn exists. With "u" at 100 and
  // "later" at 200 the id is listed and yet stale, so a caller must expect kRetryStale for an id
  // it has just been given.
  EXPECT_NE(std::find(listed->begin(), listed->end(), "u"), listed->end());
  EXPECT_EQ(validate_retry_turn(b.file, "t1", "u").error(), kRetryStale);
}

// A time-out marked the turn abandoned, then the provider's late word came: while its reply is
// on the way (or stored, or the user stopped it) the turn is neither listed nor retryable.
TEST(ValidateRetryTurn, ATurnWhoseSendWentOnAfterATimeOutIsNotRetried) {
  for (const char* status : {"accepted", "streaming", "local_final_pending_confirmation", "confirmed",
                             "stopped"}) {
    SCOPED_TRACE(status);
    RetryDb b("provider_abandoned", std::string(status));
    EXPECT_TRUE(list_failed_turn_ids(b.file, "t1")->empty());
    EXPECT_EQ(validate_retry_turn(b.file, "t1", "u").error(), kRetryNotRetryable);
    EXPECT_EQ(b.sync_state("u"), "provider_abandoned");
  }
  // The counterpart to the loop: the same rows with a failed attempt are listed and retryable, so
  // the refusals above come from the attempt's status and nothing else in the setup.
  RetryDb failed("provider_abandoned", std::string("failed"));
  EXPECT_EQ(*list_failed_turn_ids(failed.file, "t1"), std::vector<std::string>{"u"});
  EXPECT_TRUE(validate_retry_turn(failed.file, "t1", "u").ok());
}

TEST(RetryReservation, TheFirstPassedValidationKeepsTheTurnUntilItsRetryEnds) {
  RetryReservations r;
  EXPECT_FALSE(retry_turn_reserved(r, "u", 1000));
  ASSERT_TRUE(reserve_retry_turn(r, "u", 1000).ok());
  EXPECT_TRUE(retry_turn_reserved(r, "u", 1001));
  // A second reservation of the same turn is refused rather than extended. The key is the turn id,
  // so "other" can be reserved at the same moment.
  EXPECT_EQ(reserve_retry_turn(r, "u", 1001).error(), kRetryRunning);
  EXPECT_TRUE(reserve_retry_turn(r, "other", 1001).ok());
  // Superseded: the retry has ended.
  release_retry_turn(r, "u");
  EXPECT_FALSE(retry_turn_reserved(r, "u", 1002));
  // A retry that never got as far runs out.
  ASSERT_TRUE(reserve_retry_turn(r, "u", 2000).ok());
  // The end is exclusive: at exactly the reservation's start plus kRetryReservationMs the turn is
  // free again. Without this limit, a retry that stopped before its release would block the turn
  // for good.
  EXPECT_FALSE(retry_turn_reserved(r, "u", 2000 + kRetryReservationMs));
}

TEST(RetryCommands, AnUnopenableStoreIsTheFirstAnswer) {
  const std::string open_error = "database path not initialized";
  EXPECT_EQ(list_failed_turn_ids("", "t1").error(), open_error);
  // The ids are blank too, which would earn their own refusal with an open store. Getting the open
  // error instead shows that the store is opened before the ids are looked at.
  EXPECT_EQ(validate_retry_turn("", "", "").error(), open_error);
  EXPECT_EQ(supersede_retry_turn("", "", "").error(), open_error);
}

// The failed turn "u" (attempt "a") and its stored replacement "v" (attempt "b").
struct SupersedeDb : RetryDb {
  // The base constructor runs first and supplies the threads, "u" and attempt "a"; this one adds
  // the replacement at 200, later than "u" at 100. The attempt status of the original can be
  // varied, while its turn starts out abandoned.
  SupersedeDb(const std::string& attempt_status = "failed")
      : RetryDb("provider_abandoned", attempt_status) {
    attempt("b", "sending", "v");
    turn({.id = "v", .attempt_id = "b", .created_at = 200, .raw = R"({"text":"again"})"});
  }
  std::string raw(const std::string& id) {
    return one("SELECT content_raw_json FROM turns WHERE id = '" + id + "'");
  }
  // Everything a failed supersede must leave as it was.
  std::string snapshot() {
    // The inner ORDER BY gives the rows a fixed order, so two snapshots can be compared as text.
    // COALESCE is needed because in SQL joining text with NULL yields NULL, and group_concat skips
    // NULL values: a turn without raw JSON would silently drop out of the snapshot.
    return one("SELECT group_concat(id || '|' || sync_state || '|' || COALESCE(content_raw_json, "
               "'-'), ';') FROM (SELECT * FROM turns ORDER BY id)") +
           one("SELECT group_concat(id || '|' || status || '|' || updated_at, ';') "
               "FROM (SELECT * FROM send_attempts ORDER BY id)");
  }
};

TEST(SupersedeRetryTurn, RetiresTheTurnAndItsAttemptTogether) {
  SupersedeDb b;
  // The clock is passed in, so the time written to the retired attempt can be checked exactly: 777
  // turns up below as its updated_at.
  ASSERT_TRUE(supersede_retry_turn(b.file, "u", "v", [] { return Result<std::int64_t>(777); }).ok());
  EXPECT_EQ(b.sync_state("u"), "retry_superseded");
  EXPECT_EQ(b.raw("u"), R"({"syncState":"retry_superseded","retryReplacedBy":"v"})");
  EXPECT_EQ(b.status("a"), "superseded");
  EXPECT_EQ(b.attempt_field("a", "updated_at"), "777");
  // The replacement and its attempt are untouched.
  EXPECT_EQ(b.sync_state("v"), "provider_pending");
  EXPECT_EQ(b.raw("v"), R"({"text":"again"})");
  EXPECT_EQ(b.status("b"), "sending");

  // Out of every failed list, and neither retryable nor supersedable again; the second call
  // changes nothing.
  EXPECT_TRUE(list_failed_turn_ids(b.file, "t1")->empty());
  // The replacement at 200 is a newer turn in the same thread, yet the answer is not kRetryStale:
  // the state of the turn is judged before its age.
  EXPECT_EQ(validate_retry_turn(b.file, "t1", "u").error(), kRetryNotRetryable);
  auto before = b.snapshot();
  // This call uses the default clock. Since the snapshot includes updated_at, a second write to
  // attempt "a" would show even if its status stayed "superseded".
  EXPECT_EQ(supersede_retry_turn(b.file, "u", "v").error(), kSupersedeInvalid);
  EXPECT_EQ(b.snapshot(), before);
}

TEST(SupersedeRetryTurn, KeepsExistingRawJsonAndAnAttemptThatIsNotFailed) {
  SupersedeDb b("sending");
  // The stored JSON already has a text and an older syncState. The result must keep the text,
  // replace syncState where it stands and add retryReplacedBy at the end, not start a new object.
  b.exec(R"(UPDATE turns SET content_raw_json = '{"text":"hi","syncState":"provider_pending"}' WHERE id = 'u')");
  ASSERT_TRUE(supersede_retry_turn(b.file, "u", "v").ok());
  EXPECT_EQ(b.raw("u"), R"({"text":"hi","syncState":"retry_superseded","retryReplacedBy":"v"})");
  // Only a failed attempt is retired with its turn. This one is still sending and keeps its status
  // although the supersede succeeds.
  EXPECT_EQ(b.status("a"), "sending");
}

TEST(SupersedeRetryTurn, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(SupersedeDb&)> setup;
    std::string original = "u";
    std::string replacement = "v";
    std::string error;
  };
  auto none = [](SupersedeDb&) {};
  // The setups each bend one property of a store in which superseding "u" by "v" would succeed, so
  // the refusal can be traced to that property. Blank ids and missing turns have errors of their
  // own; the remaining mismatches share kSupersedeInvalid.
  const std::vector<Case> cases = {
      {"blank original", none, "  ", "v", kSupersedeIdsRequired},
      {"blank replacement", none, "u", "", kSupersedeIdsRequired},
      {"original missing", none, "gone", "v", kSupersedeOriginalMissing},
      {"replacement missing", none, "u", "gone", kSupersedeReplacementMissing},
      {"replacement in another thread",
       [](SupersedeDb& b) { b.exec("UPDATE turns SET thread_id = 't2' WHERE id = 'v'"); }, "u", "v",
       kSupersedeInvalid},
      {"assistant replacement",
       [](SupersedeDb& b) { b.exec("UPDATE turns SET role = 'assistant' WHERE id = 'v'"); }, "u",
       "v", kSupersedeInvalid},
      {"replacement without attempt",
       [](SupersedeDb& b) { b.exec("UPDATE turns SET attempt_id = NULL WHERE id = 'v'"); }, "u",
       "v", kSupersedeInvalid},
      {"replacement with empty attempt",
       [](SupersedeDb& b) { b.exec("UPDATE turns SET attempt_id = '' WHERE id = 'v'"); }, "u", "v",
       kSupersedeInvalid},
      {"original still pending",
       [](SupersedeDb& b) {
         // Superseding expects the original to be abandoned already. It is validate_retry_turn
         // that moves a pending turn with a failed attempt to that state, so validation has to
         // come first.
         b.exec("UPDATE turns SET sync_state = 'provider_pending' WHERE id = 'u'");
       },
       "u", "v", kSupersedeInvalid},
      {"assistant original",
       [](SupersedeDb& b) { b.exec("UPDATE turns SET role = 'assistant' WHERE id = 'u'"); }, "u",
       "v", kSupersedeInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupersedeDb b;
    c.setup(b);
    // Taken after the setup, which changes rows itself; only what the refused call does may count
    // as a difference.
    auto before = b.snapshot();
    EXPECT_EQ(supersede_retry_turn(b.file, c.original, c.replacement).error(), c.error);
    EXPECT_EQ(b.snapshot(), before);
  }
}

TEST(SupersedeRetryTurn, AFailureAfterTheTurnUpdateRollsItBack) {
  SupersedeDb b;
  auto before = b.snapshot();
  // The clock fails in the middle of the operation. Its error must reach the caller unchanged, and
  // neither the turn nor the attempt may keep a partial change, or a turn could be retired without
  // its attempt.
  auto r = supersede_retry_turn(b.file, "u", "v", [] { return Result<std::int64_t>(fail("clock broke")); });
  EXPECT_EQ(r.error(), "clock broke");
  EXPECT_EQ(b.snapshot(), before);
  EXPECT_EQ(b.sync_state("u"), "provider_abandoned");
}

}  // namespace

// After a start that found sends cut off: a message that never went out is listed failed even
// below a newer reply; one the provider took is neither listed nor retried.
TEST(FailedTurnIds, SendsSettledAtStartAreOfferedByWhatHappened) {
  BridgeDb b;
  b.thread("t1");
  b.attempt("unsent", "sending", "u_unsent");
  b.attempt("taken", "streaming", "u_taken");
  b.turn({.id = "u_unsent", .attempt_id = "unsent", .created_at = 100});
  b.turn({.id = "u_taken", .attempt_id = "taken", .created_at = 200});
  // This reply is later than both messages, at 300 against 100 and 200. In the listing test above,
  // a later assistant turn takes a failed message off the list; a message settled at start as
  // never sent has to stay on it.
  b.turn({.id = "newer_reply", .role = "assistant", .sync_state = "provider_imported", .created_at = 300});
  {
    // The block closes this connection before the checks below open the file again by its path.
    // Running init_db_on on a store that holds unfinished attempts plays the part of the start.
    auto db = open_store(b.file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(init_db_on(*db).ok());
  }
  EXPECT_EQ(*list_failed_turn_ids(b.file, "t1"), (std::vector<std::string>{"u_unsent"}));
  EXPECT_EQ(list_failed_turn_ids(b.file, "t2")->size(), 0u);
  auto taken = validate_retry_turn(b.file, "t1", "u_taken");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), kRetryNotRetryable);
}

// The turn "u" of thread t1 (provider conversation `remote`) sent by attempt "a"; the attempt
// has no reply stored unless a case says so.
struct WithdrawCase {
  // The cases use designated initializers, which C++ requires in declaration order, so moving a
  // field breaks the table. The defaults describe an abandoned user turn without signs of having
  // gone out, and a case names only what differs.
  const char* name;
  std::string remote;
  // No value means that no attempt row is written, though the turn still names attempt "a".
  std::optional<std::string> status;
  std::string turn_state = "provider_abandoned";
  std::string role = "user";
  bool clicked = false;
  bool reply_stored = false;
  bool assistant_after = false;
  std::optional<std::string> last_error = std::nullopt;
  std::string thread_asked = "t1";
  const char* refused = nullptr;  // nullptr: taken back
};

TEST(WithdrawUnsentTurn, OnlyAMessageThatNeverWentOutIsTakenBack) {
  // Signs that the message may have left outweigh a failed or stopped status: a recorded click, a
  // stored reply, a later assistant turn or the error of the completion deadline. Without such a
  // sign, a stopped send is taken back in any conversation shown here, but a failed one only when
  // the thread has no provider conversation; with "conv-1" it is kept for a retry.
  const std::vector<WithdrawCase> cases = {
      {.name = "failed, placeholder conversation", .remote = "local-1", .status = "failed"},
      {.name = "failed, no conversation", .remote = "", .status = "failed"},
      {.name = "failed, turn still pending", .remote = "local-1", .status = "failed",
       .turn_state = "provider_pending"},
      {.name = "failed before acceptance", .remote = "local-1", .status = "failed",
       .last_error = std::string(kStalledBeforeAcceptMessage)},
      {.name = "stopped, placeholder conversation", .remote = "local-1", .status = "stopped",
       .turn_state = "provider_pending"},
      {.name = "stopped, provider conversation", .remote = "conv-1", .status = "stopped",
       .turn_state = "provider_pending"},
      {.name = "failed, provider conversation", .remote = "conv-1", .status = "failed",
       .refused = kWithdrawKeptForRetry},
      {.name = "still sending", .remote = "local-1", .status = "sending",
       .turn_state = "provider_pending", .refused = kWithdrawNotEnded},
      {.name = "still local_pending", .remote = "local-1", .status = "local_pending",
       .turn_state = "provider_pending", .refused = kWithdrawNotEnded},
      {.name = "accepted", .remote = "local-1", .status = "accepted", .turn_state = "provider_pending",
       .refused = kWithdrawNotEnded},
      {.name = "reply awaited after a kill", .remote = "local-1",
       .status = "local_final_pending_confirmation", .turn_state = "provider_pending",
       .refused = kWithdrawNotEnded},
      {.name = "abandoned", .remote = "local-1", .status = "abandoned", .refused = kWithdrawNotEnded},
      {.name = "superseded turn", .remote = "local-1", .status = "failed",
       .turn_state = "retry_superseded", .refused = kWithdrawNotEnded},
      {.name = "no attempt row", .remote = "local-1", .status = std::nullopt, .refused = kWithdrawNotEnded},
      {.name = "an assistant turn", .remote = "local-1", .status = "failed", .role = "assistant",
       .refused = kWithdrawNotEnded},
      {.name = "page cleared to press send", .remote = "local-1", .status = "failed", .clicked = true,
       .refused = kWithdrawMayHaveGoneOut},
      {.name = "stopped after the press", .remote = "conv-1", .status = "stopped",
       .turn_state = "provider_pending", .clicked = true, .refused = kWithdrawMayHaveGoneOut},
      {.name = "reply stored for it", .remote = "local-1", .status = "failed", .reply_stored = true,
       .refused = kWithdrawMayHaveGoneOut},
      {.name = "answered later in the thread", .remote = "local-1", .status = "failed",
       .assistant_after = true, .refused = kWithdrawMayHaveGoneOut},
      {.name = "failed at the completion deadline", .remote = "local-1", .status = "failed",
       .last_error = std::string(kStalledAfterAcceptMessage), .refused = kWithdrawMayHaveGoneOut},
      {.name = "another thread's turn", .remote = "local-1", .status = "failed", .thread_asked = "t2",
       .refused = kWithdrawTurnGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeDb b;
    b.thread("t1", "chatgpt", c.remote, "local");
    b.thread("t2", "chatgpt", "local-2", "local");
    if (c.status) {
      b.attempt("a", *c.status, "u", "chatgpt", "t1", c.last_error);
      // Both columns are written for a case with an attempt row, NULL included, so the outcome
      // does not depend on what the attempt helper stored. In the "reply stored for it" case no
      // turn "r" exists: the reference in the attempt is enough to refuse.
      ASSERT_TRUE(b.db.run("UPDATE send_attempts SET local_assistant_turn_id = ?1, clicked_at = ?2",
                           c.reply_stored ? std::optional<std::string>("r") : std::nullopt,
                           c.clicked ? std::optional<std::int64_t>(90) : std::nullopt).ok());
    }
    b.turn({.id = "u", .role = c.role, .sync_state = c.turn_state, .attempt_id = "a", .created_at = 100});
    if (c.assistant_after) b.turn({.id = "r", .role = "assistant", .created_at = 101});
    auto taken = withdraw_unsent_turn(b.file, c.thread_asked, "u");
    if (!c.refused) {
      EXPECT_TRUE(taken.ok()) << taken.error();
      // Taking back deletes the turn row, whereas superseding keeps the row and marks it.
      EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns WHERE id = 'u'"), "0");
      if (c.status) {
        EXPECT_EQ(b.status("a"), *c.status) << "the attempt stays as the record of the send";
      }
    } else {
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error(), c.refused);
      EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns WHERE id = 'u'"), "1");
      // A refused withdrawal neither deletes nor marks: unlike validation, it leaves a pending
      // turn with a failed attempt pending.
      EXPECT_EQ(b.sync_state("u"), c.turn_state);
    }
  }
}

TEST(WithdrawUnsentTurn, BlankIdsAndATurnTakenBackTwice) {
  BridgeDb b;
  b.thread("t1", "chatgpt", "local-1", "local");
  b.attempt("a", "failed", "u");
  b.turn({.id = "u", .sync_state = "provider_abandoned", .attempt_id = "a"});
  ASSERT_TRUE(b.db.run("UPDATE send_attempts SET local_assistant_turn_id = NULL").ok());
  EXPECT_EQ(withdraw_unsent_turn(b.file, " ", "u").error(), kRetryIdsRequired);
  EXPECT_EQ(withdraw_unsent_turn(b.file, "t1", "").error(), kRetryIdsRequired);
  EXPECT_TRUE(withdraw_unsent_turn(b.file, "t1", "u").ok());
  // The first call removed the row, so the second finds no turn and says so instead of reporting
  // success again.
  EXPECT_EQ(withdraw_unsent_turn(b.file, "t1", "u").error(), kWithdrawTurnGone);
}

// Each offline try of a New Chat stores its message and touches the thread's time; the message
// taken back unsent takes the touch back too, so the thread keeps its own time.
TEST(WithdrawUnsentTurn, TheThreadKeepsItsOwnTime) {
  // The expected time is what the thread falls back to once the message is gone: the time of its
  // remaining turn, its own starting time if there is none, or a later touch that was not the
  // message's.
  struct Case {
    const char* name;
    std::string remote;
    std::optional<std::int64_t> older_turn;  // another turn of the thread, at this time
    std::optional<std::int64_t> touched;     // the thread's time moved after the message
    std::int64_t expected;
  };
  // The suffix "-2" in the second case must not disturb the result: the thread returns to 5000
  // just as without it.
  const Case cases[] = {
      {"a New Chat with no other turn", "local-chatgpt-5000", std::nullopt, std::nullopt, 5000},
      {"a New Chat made in a millisecond another was", "local-chatgpt-5000-2", std::nullopt, std::nullopt, 5000},
      {"a thread with an earlier turn", "local-chatgpt-5000", 7000, std::nullopt, 7000},
      {"a thread touched since by something else", "local-chatgpt-5000", std::nullopt, 9500, 9500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeDb b;
    // The qualified name selects the base fixture's version, which also takes the thread's time,
    // here 5000.
    b.StoreDb::thread("t1", "chatgpt", c.remote, "local", 5000);
    if (c.older_turn) b.turn({.id = "old", .sync_state = "provider_imported", .created_at = *c.older_turn});
    // Three rounds on one store, with messages at 9000, 9100 and 9200. A touch left over from one
    // round would show in the check of that round or the next.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string id = "a" + std::to_string(attempt);
      ProviderUserTurnInput input;
      input.thread_id = "t1";
      input.service = "chatgpt";
      input.role = "user";
      input.plain_text = "plan the week";
      input.attempt_id = id;
      const std::int64_t at = 9000 + attempt * 100;
      auto turn = append_provider_user_turn(b.db, input, [at]() -> Result<std::int64_t> { return at; });
      ASSERT_TRUE(turn.ok()) << turn.error();
      // Makes sure that storing the message did move the thread's time; otherwise the check at the
      // end would pass with nothing to undo.
      ASSERT_EQ(b.value("SELECT last_updated FROM threads WHERE id = 't1'"), std::to_string(at));
      if (c.touched) {
        // Moves the time to 9500, 9501 and 9502 in turn, so it no longer equals the message's own
        // time. Withdrawal must then leave it alone, or it would wipe out a change made by
        // something else.
        ASSERT_TRUE(b.db.run("UPDATE threads SET last_updated = ?1", *c.touched + attempt).ok());
      }
      // Withdrawal refuses a send that has not ended, so the attempt is set to failed by hand
      // here.
      ASSERT_TRUE(b.db.run("UPDATE send_attempts SET status = 'failed' WHERE id = ?1", id).ok());
      auto taken = withdraw_unsent_turn(b.file, "t1", turn->id);
      ASSERT_TRUE(taken.ok()) << taken.error();
      const std::int64_t expected = c.touched ? *c.touched + attempt : c.expected;
      EXPECT_EQ(b.value("SELECT last_updated FROM threads WHERE id = 't1'"), std::to_string(expected)) << attempt;
    }
  }
}

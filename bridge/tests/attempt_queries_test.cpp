/*
 * Checks the read-only lookups on attempts and turns against a fresh BridgeDb in each test. The
 * first tests pin down how a missing row differs from a null column, and which turns count for a
 * retry. The ReplyLookup tests then cover finding the stored reply of an attempt by searching the
 * raw JSON text of turns, where the id must match whole, with its escapes and without acting as a
 * wildcard.
 */
#include "bridge/attempt_queries.hpp"

#include <gtest/gtest.h>

#include "bridge/tests/bridge_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// "unlinked" has a row with a null turn id and "ghost" has no row, yet both give an empty optional
// and no error, so a caller can't tell them apart by this lookup.
TEST(AttemptLookups, UserTurnIdIsNoneForANullColumnAndForAMissingRow) {
  BridgeDb b;
  b.attempt("linked", "sending", "u1");
  b.attempt("unlinked", "sending");
  EXPECT_EQ(*load_attempt_user_turn_id(b.db, "linked"), std::optional<std::string>("u1"));
  EXPECT_EQ(*load_attempt_user_turn_id(b.db, "unlinked"), std::nullopt);
  EXPECT_EQ(*load_attempt_user_turn_id(b.db, "ghost"), std::nullopt);
}

// Unlike the user turn lookup, this one has no empty value to give back, so an unknown attempt
// must come out as an error of kind NoRows.
TEST(AttemptLookups, ThreadAndServiceMissingRowIsTheNoRowError) {
  BridgeDb b;
  b.attempt("a1", "failed", std::nullopt, "claude", "thread-9");
  auto found = load_attempt_thread_and_service(b.db, "a1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->thread_id, "thread-9");
  EXPECT_EQ(found->service, "claude");
  auto missing = load_attempt_thread_and_service(b.db, "ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, DbError::Kind::NoRows);
}

TEST(RetryLookups, TurnFactsComeFromTheTurnAndItsThread) {
  BridgeDb b;
  b.thread("t1", "chatgpt", "conv-1");
  b.thread("t2", "claude", "conv-2");
  b.turn({.id = "u1", .sync_state = "provider_abandoned", .attempt_id = "a1", .created_at = 500});
  b.turn({.id = "u2", .created_at = 501});
  // No thread "gone" is ever inserted, so this turn exists without the thread row that would
  // supply its service and remote id.
  b.turn({.id = "orphan", .thread_id = "gone", .created_at = 502});

  auto f = load_retry_turn_facts(b.db, "u1", "t1");
  ASSERT_TRUE(f.ok()) << db_error_text(f.error());
  EXPECT_EQ(f->thread_id, "t1");
  EXPECT_EQ(f->role, "user");
  EXPECT_EQ(f->sync_state, "provider_abandoned");
  EXPECT_EQ(f->created_at, 500);
  EXPECT_EQ(f->attempt_id, std::optional<std::string>("a1"));
  EXPECT_EQ(f->service, "chatgpt");
  EXPECT_EQ(f->remote_thread_id, "conv-1");
  // u2 was stored without an attempt, which is a valid turn with an empty attempt_id and not a
  // missing row.
  EXPECT_EQ(load_retry_turn_facts(b.db, "u2", "t1")->attempt_id, std::nullopt);

  // Another thread's turn, and a turn whose thread row is gone, are not found.
  EXPECT_EQ(load_retry_turn_facts(b.db, "u1", "t2").error().kind, DbError::Kind::NoRows);
  EXPECT_EQ(load_retry_turn_facts(b.db, "orphan", "gone").error().kind, DbError::Kind::NoRows);
}

// The count is 1 or 0 for a single id: the row must exist and its status must be "failed".
TEST(RetryLookups, FailedAttemptCount) {
  BridgeDb b;
  b.attempt("a_failed", "failed");
  b.attempt("a_sending", "sending");
  EXPECT_EQ(*count_failed_attempt(b.db, "a_failed"), 1);
  EXPECT_EQ(*count_failed_attempt(b.db, "a_sending"), 0);
  EXPECT_EQ(*count_failed_attempt(b.db, "gone"), 0);
}

TEST(RetryLookups, NewerTurnsCountStrictlyLaterAndSkipSupersededOnes) {
  BridgeDb b;
  b.turn({.id = "retried", .created_at = 500});
  b.turn({.id = "same_time", .role = "assistant", .created_at = 500});
  b.turn({.id = "superseded", .sync_state = "retry_superseded", .created_at = 600});
  b.turn({.id = "other_thread", .thread_id = "t2", .created_at = 700});
  // None of the four turns counts: two sit exactly at 500, the one at 600 is superseded, and the
  // one at 700 belongs to t2.
  EXPECT_EQ(*count_newer_turns(b.db, "t1", 500), 0);
  // An assistant turn counts as well, and so does an abandoned one: of the sync states tried here
  // only retry_superseded is skipped.
  b.turn({.id = "reply", .role = "assistant", .sync_state = "provider_abandoned", .created_at = 650});
  EXPECT_EQ(*count_newer_turns(b.db, "t1", 500), 1);
}

TEST(RetryLookups, SupersedeReadsBothTurns) {
  BridgeDb b;
  b.turn({.id = "orig", .sync_state = "provider_abandoned", .attempt_id = "a1"});
  b.turn({.id = "repl", .created_at = 200});
  auto o = load_turn_to_supersede(b.db, "orig");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->thread_id, "t1");
  EXPECT_EQ(o->role, "user");
  EXPECT_EQ(o->sync_state, "provider_abandoned");
  EXPECT_EQ(o->attempt_id, std::optional<std::string>("a1"));
  // The replacement lookup succeeds for a turn with no attempt yet and leaves attempt_id empty; an
  // unknown id is NoRows in both lookups.
  auto r = load_replacement_turn(b.db, "repl");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->thread_id, "t1");
  EXPECT_EQ(r->attempt_id, std::nullopt);
  EXPECT_EQ(load_turn_to_supersede(b.db, "nope").error().kind, DbError::Kind::NoRows);
  EXPECT_EQ(load_replacement_turn(b.db, "nope").error().kind, DbError::Kind::NoRows);
}

TEST(RetryLookups, AValueOfAnotherTypeInATextColumnIsTheColumnTypeError) {
  BridgeDb b;
  b.turn({.id = "u1", .attempt_id = "a1"});
  b.thread("t1");
  // A blob keeps its storage class in a TEXT column.
  b.exec("UPDATE threads SET remote_thread_id = X'3132' WHERE id = 't1'");
  // The lookup must report the wrong type and not pass the blob on as text or treat the turn as
  // missing.
  auto f = load_retry_turn_facts(b.db, "u1", "t1");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, DbError::Kind::InvalidColumnType);
}

struct ReplyLookup : ::testing::Test {
  BridgeDb b;
  // The attempt id is pasted into the JSON as it is, so a caller must pass it already escaped, as
  // the quoted and slashed ids below do.
  void reply(const std::string& id, const std::string& attempt_json_form, std::int64_t at,
             const std::string& thread = "t1", const std::string& role = "assistant") {
    b.turn({.id = id, .thread_id = thread, .role = role, .created_at = at,
            .raw = "{\"attemptId\":\"" + attempt_json_form + "\",\"text\":\"reply " + id + "\"}"});
  }
  std::string found(const std::string& attempt, const std::string& thread = "t1") {
    auto r = find_attempt_reply_turn(b.db, thread, attempt);
    if (!r) return "<error " + db_error_text(r.error()) + ">";
    return *r ? (*r)->id : "<none>";
  }
};

// The later rows at 300 and 400 are decoys: one is in thread t2, the other is a user turn, so the
// reply at 200 wins. An id one character shorter or longer than the stored one finds nothing.
TEST_F(ReplyLookup, NewestAssistantTurnOfTheThreadThatNamesTheAttempt) {
  reply("old", "bridge_attempt_1_abc", 100);
  reply("new", "bridge_attempt_1_abc", 200);
  reply("elsewhere", "bridge_attempt_1_abc", 300, "t2");
  reply("user_turn", "bridge_attempt_1_abc", 400, "t1", "user");
  EXPECT_EQ(found("bridge_attempt_1_abc"), "new");
  EXPECT_EQ(found("bridge_attempt_1_ab"), "<none>");
  EXPECT_EQ(found("bridge_attempt_1_abcd"), "<none>");

  auto turn = *find_attempt_reply_turn(b.db, "t1", "bridge_attempt_1_abc");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->thread_id, "t1");
  EXPECT_EQ(turn->role, "assistant");
  EXPECT_EQ(turn->created_at, 200);
  EXPECT_EQ(turn->provider_created_at, std::nullopt);
  EXPECT_EQ(turn->artifact_source, std::nullopt);
}

// The stored reply is read whole: once an import has confirmed it, its provider time stands
// in the turn the reply intake answers and emits.
TEST_F(ReplyLookup, AConfirmedReplyKeepsItsProviderTime) {
  // `stored` is SQL text put straight into the UPDATE, so "NULL" there is a real null and must be
  // read back as an empty optional.
  struct Case {
    const char* stored;
    std::optional<double> read;
  } cases[] = {{"1700000000.25", 1700000000.25}, {"1700000000123", 1700000000123.0}, {"NULL", std::nullopt}};
  for (const auto& c : cases) {
    // Each case inserts the same turn id r1 again, so the previous one has to go first.
    b.exec("DELETE FROM turns");
    reply("r1", "bridge_attempt_1_abc", 100);
    b.exec(std::string("UPDATE turns SET sync_state = 'provider_confirmed', provider_created_at = ") + c.stored +
           " WHERE id = 'r1'");
    auto turn = find_attempt_reply_turn(b.db, "t1", "bridge_attempt_1_abc");
    ASSERT_TRUE(turn.ok()) << db_error_text(turn.error());
    ASSERT_TRUE(*turn) << c.stored;
    EXPECT_EQ((*turn)->provider_created_at, c.read) << c.stored;
  }
}

TEST_F(ReplyLookup, WildcardsInAPageSuppliedIdNeverMatchAnotherSendsReply) {
  reply("theirs", "bridge_attempt_1_abc", 100);
  // As bare LIKE patterns several of these would match the stored id, for example
  // "bridge_attempt_1_ab_" with its last underscore standing for the c. The last probe holds a
  // backslash of its own, which must not work as an escape for the underscore.
  for (const char* probe : {"%", "_", "bridge_attempt_1_ab_", "bridge_attempt_%", "%abc",
                            "bridge\\_attempt_1_abc"}) {
    EXPECT_EQ(found(probe), "<none>") << probe;
  }
  // Ids that really hold these characters find their own reply.
  reply("percent", "50%_off", 200);
  EXPECT_EQ(found("50%_off"), "percent");
  EXPECT_EQ(found("50%xoff"), "<none>");
}

// C++ and JSON each add a layer of escapes: the literal for the first reply stores a backslash
// before each inner quote, while the search is given the plain id with bare quotes.
TEST_F(ReplyLookup, IdsAreFoundInTheFormTheJsonWriterGivesThem) {
  reply("quoted", "say \\\"hi\\\"", 100);    // stored: say \"hi\"
  reply("slashed", "back\\\\slash", 200);    // stored: back\\slash
  EXPECT_EQ(found("say \"hi\""), "quoted");
  EXPECT_EQ(found("back\\slash"), "slashed");
  // The outer percent signs stay wildcards, while the underscore and percent inside the id are
  // escaped. The closing quote in the pattern is what keeps a shorter id from matching a longer
  // one.
  EXPECT_EQ(attempt_reply_pattern("a_b%c"), "%\"attemptId\":\"a\\_b\\%c\"%");
}

// One blank after the colon is enough to hide a reply, so whatever writes the raw JSON must keep
// to the form without blanks.
TEST_F(ReplyLookup, OnlyTheCompactFormIsFound) {
  b.turn({.id = "spaced", .role = "assistant",
          .raw = "{\"attemptId\": \"bridge_attempt_7\",\"text\":\"x\"}"});
  EXPECT_EQ(found("bridge_attempt_7"), "<none>");
  // With its blanks the id is another id.
  reply("exact", "bridge_attempt_8", 100);
  EXPECT_EQ(found(" bridge_attempt_8"), "<none>");
}

}  // namespace

/*
 * Runs the SQL helpers that an import uses to count, find, load and upsert rows, against a
 * database the fixture fills. Each test puts rows in with raw SQL or the fixture's add functions,
 * calls one or two helpers on the same connection, and compares the returned Result or the stored
 * columns. The cases sit on the borders: the age at which an attempt stops counting, null and
 * wrongly typed columns, ids holding SQL wildcards, ties in time. A failing query has to come back
 * as an error, since an import would take a silent zero for a fact.
 */
#include <gtest/gtest.h>

#include "import/row_queries.hpp"
#include "import/tests/import_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The fixture starts with one thread, t1, of service chatgpt with remote id conv-1 and title T,
// and without turns; the expected counts below build on that.
struct RowQueries : ImportDb {};

// Passed in as the current time, so ages are exact and no clock is read.
constexpr std::int64_t kStart = 10'000'000;

}  // namespace

// An attempt counts while its status is one of the four open ones and it is younger than 240000
// ms. With now at 10000000, a start at 9760001 (age 239999) counts and one at 9760000 (age 240000)
// no longer does.
TEST_F(RowQueries, LiveAttemptWindowAndStatuses) {
  struct Row {
    const char* status;
    std::int64_t age_ms;
    bool counts;
  };
  const Row rows[] = {
      {"local_pending", 239999, true},  {"sending", 239999, true},
      {"accepted", 1, true},            {"streaming", 239999, true},
      {"streaming", 240000, false},     {"local_pending", 240000, false},
      {"local_final_pending_confirmation", 1, false}, {"confirmed", 1, false},
      {"failed", 1, false},             {"abandoned", 1, false},
      {"superseded", 1, false},
  };
  for (const auto& r : rows) {
    // Clears both attempts of the previous row, so the ids can be used again and the count is 0 or
    // 1 for this row alone.
    exec("DELETE FROM send_attempts");
    add_attempt("a1", r.status, kStart - r.age_ms);
    add_attempt("other", "sending", kStart, "t2");  // another thread never counts
    auto counts = read_import_counts(db, "t1", kStart);
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->in_flight_attempts, r.counts ? 1 : 0) << r.status << " " << r.age_ms;
  }
}

TEST_F(RowQueries, TurnCountsAnyRoleAndState) {
  EXPECT_EQ(*count_thread_turns(db, "t1"), 0);
  add({.id = "a", .role = "user", .sync_state = "provider_pending"});
  add({.id = "b", .role = "assistant", .sync_state = "retry_superseded"});
  add({.id = "c", .thread_id = "t2"});
  EXPECT_EQ(*count_thread_turns(db, "t1"), 2);
}

TEST_F(RowQueries, AFailedCountEndsTheImportInsteadOfReadingZero) {
  add({.id = "a", .raw = raw_text("hi")});
  // With the table renamed the query cannot run; the error must carry the table name so the cause
  // can be found.
  exec("ALTER TABLE send_attempts RENAME TO send_attempts_gone");
  auto counts = read_import_counts(db, "t1", kStart);
  ASSERT_FALSE(counts.ok());
  EXPECT_NE(counts.error().find("send_attempts"), std::string::npos) << counts.error();

  // The first table is put back before the second is taken away, so the second failure can come
  // only from turns.
  exec("ALTER TABLE send_attempts_gone RENAME TO send_attempts");
  exec("ALTER TABLE turns RENAME TO turns_gone");
  EXPECT_FALSE(read_import_counts(db, "t1", kStart).ok());
}

TEST_F(RowQueries, IdsMatchOnlyThemselves) {
  add_thread("t_quote", "chatgpt", "o'x\"y");
  add_thread("t_pct", "chatgpt", "abc");
  add_thread("t_us", "claude", "a_c");
  EXPECT_EQ(*find_thread_id_by_remote(db, "chatgpt", "o'x\"y"), "t_quote");
  EXPECT_EQ(*find_thread_id_by_remote(db, "chatgpt", "abc"), "t_pct");
  // Each pair comes close to a stored one. Under LIKE, "a%", "a_c" and "%" would all find "abc"; a
  // differing case, a leading blank or the other service must not match either.
  for (auto [service, remote] : std::vector<std::pair<std::string, std::string>>{
           {"chatgpt", "a%"}, {"chatgpt", "a_c"}, {"chatgpt", "%"}, {"ChatGPT", "abc"},
           {"chatgpt", " abc"}, {"claude", "abc"}}) {
    auto found = find_thread_id_by_remote(db, service, remote);
    ASSERT_FALSE(found.ok()) << service << " " << remote;
    EXPECT_EQ(found.error().kind, DbError::Kind::NoRows);
  }
  // The same check for thread ids: a turn of "t_" is counted neither for the pattern "t%" nor for
  // t1.
  add({.id = "x", .thread_id = "t_"});
  EXPECT_EQ(*count_thread_turns(db, "t%"), 0);
  EXPECT_EQ(*count_thread_turns(db, "t1"), 0);
}

TEST_F(RowQueries, NewestSourceNode) {
  // No turns at all is an empty answer, not an error.
  EXPECT_EQ(*latest_source_node_id(db, "t1"), std::nullopt);
  add({.id = "a", .raw = raw_text("one", "n-old"), .created_at = 100});
  add({.id = "b", .raw = raw_text("two"), .created_at = 300});
  add({.id = "c", .raw = raw_text("three", ""), .created_at = 300});
  add({.id = "d", .raw = R"({"sourceNodeId":null,"text":"x"})", .created_at = 400});
  add({.id = "e", .role = "user", .raw = raw_text("q", "n-e"), .created_at = 200});
  add({.id = "f", .raw = raw_text("r", "n-f"), .created_at = 200});
  EXPECT_EQ(*latest_source_node_id(db, "t1"), "n-f");  // same time as e, greater id

  // Entries come newest first with the same tie rule, so f precedes e at time 200; n-old, at 100,
  // is not among the two.
  auto roles = latest_source_node_roles(db, "t1");
  ASSERT_TRUE(roles.ok()) << roles.error();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0], std::make_pair(std::string("n-f"), std::string("assistant")));
  EXPECT_EQ((*roles)[1], std::make_pair(std::string("n-e"), std::string("user")));

  // Turns whose node id is absent, empty or null were passed over above, though newer. A value of
  // the wrong type is different: it fails the whole query.
  add({.id = "g", .raw = R"({"sourceNodeId":7,"text":"x"})", .created_at = 500});
  EXPECT_FALSE(latest_source_node_id(db, "t1").ok());  // a number is not a node id
}

TEST_F(RowQueries, OneMalformedRawJsonDoesNotBlockItsThread) {
  add({.id = "a", .raw = raw_text("one", "n-1"), .created_at = 100});
  // Newer than the good row, so the query meets it first and has to pass over it to reach n-1.
  add({.id = "bad", .raw = "{\"text\": \"cut off", .created_at = 200});
  auto node = latest_source_node_id(db, "t1");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(*node, "n-1");
  EXPECT_TRUE(latest_source_node_roles(db, "t1").ok());
}

TEST_F(RowQueries, ThreadRowsAndFlags) {
  // The schema refuses NULL flags; a file written by other means may still hold them.
  exec("CREATE TABLE loose AS SELECT * FROM threads; DROP TABLE threads; "
       "ALTER TABLE loose RENAME TO threads");
  // Sets one flag to each odd value: NULL reads as false, a non-zero number such as 2 as true, and
  // the text 'yes' as false.
  exec("UPDATE threads SET user_titled = NULL, is_deleted = 2, user_hidden = 'yes', "
       "workspace_id = 'w' WHERE id = 't1'");
  auto t = load_thread_by_id(db, "t1");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_FALSE(t->user_titled);
  EXPECT_TRUE(t->is_deleted);
  EXPECT_FALSE(t->user_hidden);
  EXPECT_EQ(t->workspace_id, "w");
  EXPECT_EQ(t->project_name, std::nullopt);

  exec("UPDATE threads SET user_titled = 2 WHERE id = 't1'");
  EXPECT_TRUE(load_thread_by_remote(db, "chatgpt", "conv-1")->user_titled);
  EXPECT_EQ(load_thread_by_remote(db, "chatgpt", "CONV-1").error().kind, DbError::Kind::NoRows);

  // TEXT affinity turns a number into text; a blob stays what it is.
  exec("UPDATE threads SET project_name = x'35' WHERE id = 't1'");
  // The blob x'35' is the single byte of the digit 5. It is still refused as the wrong column type
  // rather than read as the text "5".
  EXPECT_EQ(load_thread_by_id(db, "t1").error().kind, DbError::Kind::InvalidColumnType);
}

// A remote id found in thread_remote_chain belongs to a thread that has since moved to another
// conversation. The upsert then returns that thread as stored: title, current remote id and
// deleted flag stay, and no second thread appears.
TEST_F(RowQueries, UpsertChecksTheChainFirst) {
  exec("UPDATE threads SET title = 'Kept', is_deleted = 1 WHERE id = 't1'");
  exec("INSERT INTO thread_remote_chain VALUES ('t1', 'old-conv', 'chatgpt', 0, 5)");
  auto chained = upsert_indexed_thread(db, "chatgpt", "old-conv", "New title", 99, "P");
  ASSERT_TRUE(chained.ok()) << chained.error();
  EXPECT_EQ(chained->id, "t1");
  EXPECT_EQ(chained->title, "Kept");
  EXPECT_EQ(chained->remote_thread_id, "conv-1");
  EXPECT_TRUE(chained->is_deleted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);

  // A chain row naming a thread that is gone fails with the missing row.
  exec("INSERT INTO thread_remote_chain VALUES ('t-gone', 'lost-conv', 'chatgpt', 0, 5)");
  auto lost = upsert_indexed_thread(db, "chatgpt", "lost-conv", "Title", 99, std::nullopt);
  ASSERT_FALSE(lost.ok());
  // The dangling chain row ends the upsert; falling through to an insert would leave two threads,
  // which the count below rules out.
  EXPECT_EQ(lost.error(), db_error_text(DbError{DbError::Kind::NoRows}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
}

TEST_F(RowQueries, UpsertTitleAndProjectRules) {
  auto made = upsert_indexed_thread(db, "chatgpt", "c9", "Cached thread c9", 50, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->title, "Cached thread c9");
  EXPECT_EQ(made->origin_kind, "remote_available");
  EXPECT_EQ(made->id.substr(0, 7), "thread_");

  // The given time is stored even when it is older, here 40 after 50.
  auto real = upsert_indexed_thread(db, "chatgpt", "c9", "Real title", 40, "Proj");
  EXPECT_EQ(real->title, "Real title");
  EXPECT_EQ(real->last_updated, 40);
  EXPECT_EQ(real->project_name, "Proj");
  // A placeholder is known by its opening words in any letter case and never replaces a real
  // title. A missing project keeps the stored one, while the empty string below overwrites it.
  // "Cached threadX" has no blank after the words, so it counts as a real title.
  auto placeholder = upsert_indexed_thread(db, "chatgpt", "c9", "CACHED THREAD again", 60, std::nullopt);
  EXPECT_EQ(placeholder->title, "Real title");
  EXPECT_EQ(placeholder->project_name, "Proj");
  auto joined = upsert_indexed_thread(db, "chatgpt", "c9", "Cached threadX", 60, "");
  EXPECT_EQ(joined->title, "Cached threadX");
  EXPECT_EQ(joined->project_name, "");

  // Found by its own remote id, not through the chain, a deleted thread is brought back; a title
  // set by the user and the origin "imported" survive.
  exec("UPDATE threads SET user_titled = 1, origin_kind = 'imported', is_deleted = 1 WHERE id = 't1'");
  auto titled = upsert_indexed_thread(db, "chatgpt", "conv-1", "Provider title", 70, std::nullopt);
  EXPECT_EQ(titled->title, "T");
  EXPECT_EQ(titled->origin_kind, "imported");
  EXPECT_FALSE(titled->is_deleted);
}

/*
 * Checks what setting up a store leaves behind: the exact tables, indexes and columns, an older
 * layout brought up to the current one, and sends cut short by the end of a process settled by how
 * far they got. The tests open a file and run the set-up on it through one helper, then read
 * schema or rows back as lists of strings and compare them with literal expectations. The repair
 * of sends is called directly where a fixed clock is needed, and is reached through the set-up in
 * the last two tests, the last of which also bounds its cost.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

std::vector<std::string> column_names(Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("PRAGMA table_info(" + table + ")");
  while (st && *st->step()) out.push_back(*st->text(1));
  return out;
}

// The first column of each row, in the query's order. A NULL comes back as the text "NULL", so a
// missing value shows up in a comparison instead of vanishing.
std::vector<std::string> strings(Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  while (st && *st->step()) out.push_back(st->opt_text(0)->value_or("NULL"));
  return out;
}

// Opens the file and runs the set-up on it, whatever it holds: a new path gets the full schema, an
// existing one is migrated and has its interrupted sends repaired. Tests therefore also call it on
// a file already in use to stand for another start.
Db fresh(const fs::path& p) {
  auto db = open_db_at(p);
  EXPECT_TRUE(db.ok());
  Status s = init_db_on(*db);
  EXPECT_TRUE(s.ok()) << s.error();
  return std::move(db).value();
}

}  // namespace

TEST(Schema, FreshDatabaseHasEveryTableIndexAndColumnInOrder) {
  ScratchDir dir;
  Db db = fresh(dir / "orvanel.sqlite");
  // The list is exact, so a table added to the set-up must be added here too, in name order. The
  // filter leaves out SQLite's internal tables.
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"artifact_archive", "memories", "memory_suggestion_dismissals",
                                      "removal_counts", "send_attempts", "summaries", "sync_audits", "thread_remote_chain",
                                      "threads", "turns"}));
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE are named
  // `sqlite_autoindex_...`, so the name filter keeps them out of the list.
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_memories_thread_id", "idx_send_attempts_thread_updated_at",
                                      "idx_summaries_thread_type", "idx_sync_audits_thread_created_at",
                                      "idx_threads_last_updated", "idx_threads_service_last_updated",
                                      "idx_turns_pending_role", "idx_turns_thread_created_at"}));
  // Column order matters here and in the lists below, not just presence: a column declared
  // elsewhere in the table fails the comparison.
  EXPECT_EQ(column_names(db, "threads"),
            (std::vector<std::string>{"id", "service", "remote_thread_id", "title", "last_updated",
                                      "origin_kind", "project_name", "workspace_id", "workspace_name",
                                      "summarizer_thread_id", "user_titled", "workspace_origin",
                                      "user_hidden", "is_deleted", "deletion_miss_count"}));
  EXPECT_EQ(column_names(db, "turns"),
            (std::vector<std::string>{"id", "thread_id", "role", "content_rendered_html",
                                      "content_raw_json", "artifact_type", "artifact_source",
                                      "created_at", "has_images", "has_artifacts", "attempt_id",
                                      "sync_state", "provider_node_id", "provider_created_at"}));
  EXPECT_EQ(column_names(db, "memories"),
            (std::vector<std::string>{"id", "thread_id", "category", "label", "content", "created_at",
                                      "source_ms", "collection_name"}));
  EXPECT_EQ(column_names(db, "artifact_archive"),
            (std::vector<std::string>{"thread_id", "provider_node_id", "text_prefix", "artifact_type",
                                      "artifact_source", "updated_at"}));
}

TEST(Schema, OldDatabaseMigratesToTheFreshColumnOrderAndASecondRunChangesNothing) {
  ScratchDir dir;
  Db fresh_db = fresh(dir / "fresh.sqlite");
  fs::path old_path = dir / "old.sqlite";
  {
    auto old = open_db_at(old_path);
    // An older layout with only three tables and fewer columns, holding one thread and one turn,
    // so that the migration has rows to carry over as well as tables to widen.
    ASSERT_TRUE(old->exec(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, service TEXT NOT NULL, remote_thread_id TEXT NOT NULL,"
        " title TEXT NOT NULL, last_updated INTEGER NOT NULL, UNIQUE(service, remote_thread_id));"
        "CREATE TABLE turns (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, role TEXT NOT NULL,"
        " content_rendered_html TEXT, content_raw_json TEXT, artifact_type TEXT, artifact_source TEXT,"
        " created_at INTEGER NOT NULL, has_images INTEGER DEFAULT 0, has_artifacts INTEGER DEFAULT 0);"
        "CREATE TABLE memories (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, category TEXT NOT NULL,"
        " label TEXT, content TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "INSERT INTO threads VALUES ('t1', 'chatgpt', 'c1', 'Old chat', 5);"
        "INSERT INTO turns (id, thread_id, role, created_at) VALUES ('u1', 't1', 'user', 6);").ok());
  }
  // The same call that made the new store now meets existing tables, so this run is the migration.
  Db old = fresh(old_path);
  // The last two tables were absent from the old file; matching columns show that the set-up
  // created them beside the ones it widened.
  for (const char* table : {"threads", "turns", "memories", "send_attempts", "sync_audits"}) {
    EXPECT_EQ(column_names(old, table), column_names(fresh_db, table)) << table;
  }
  // Joining with `||` gives NULL if one part is NULL, so a column added without its default would
  // read "NULL" here instead of "imported/0/0".
  EXPECT_EQ(strings(old, "SELECT origin_kind || '/' || user_hidden || '/' || is_deleted FROM threads"),
            std::vector<std::string>{"imported/0/0"});
  EXPECT_EQ(strings(old, "SELECT sync_state FROM turns"), std::vector<std::string>{"provider_imported"});

  // The file's bytes are compared, not its schema: a repeated set-up that rewrote part of this
  // file would fail even if the tables still looked the same.
  std::string before = read_bytes(old_path);
  Status again = init_db_on(old);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_bytes(old_path), before);
}

// Every send still on its way at start was cut off by the end of the process that ran it,
// whatever its age: what never went out fails and is offered again, what the provider took
// waits for the next sync and is never offered again.
TEST(Schema, RepairSettlesEverySendOnItsWayByWhatHappened) {
  ScratchDir dir;
  Db db = fresh(dir / "orvanel.sqlite");
  // Against this clock, rows updated at 9999999 are one millisecond old and rows updated at 5 are
  // almost 10000 seconds old. Both ages appear among the unfinished sends, so a rule that waited
  // for a send to grow old would fail.
  const std::int64_t now = 10'000'000;
  // Each turn's id begins with its expected fate, `drop-` or `keep-`, which the loop at the end
  // reads. The closing UPDATE gives `new-clicked` a click time, the one thing that sets it apart
  // from `new-sending` besides its id: the first must wait for a sync, the second must fail.
  ASSERT_TRUE(db.exec(
      "INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at, last_error) VALUES"
      " ('new-local', 't', 'chatgpt', 'local_pending', 1, 9999999, NULL),"
      " ('new-sending', 't', 'chatgpt', 'sending', 1, 9999999, NULL),"
      " ('new-clicked', 't', 'chatgpt', 'sending', 1, 9999999, NULL),"
      " ('old-sending-err', 't', 'chatgpt', 'sending', 1, 5, 'boom'),"
      " ('new-accepted', 't', 'chatgpt', 'accepted', 1, 9999999, NULL),"
      " ('old-streaming', 't', 'chatgpt', 'streaming', 1, 5, NULL),"
      " ('old-failed', 't', 'chatgpt', 'failed', 1, 5, NULL),"
      " ('old-stopped', 't', 'chatgpt', 'stopped', 1, 5, NULL),"
      " ('old-final', 't', 'chatgpt', 'local_final_pending_confirmation', 1, 5, NULL);"
      "INSERT INTO turns (id, thread_id, role, created_at, attempt_id, sync_state) VALUES"
      " ('drop-new-local', 't', 'user', 9999999, 'new-local', 'provider_pending'),"
      " ('drop-new-sending', 't', 'user', 9999999, 'new-sending', 'provider_pending'),"
      // Its page was cleared to press send: the next sync tells, nothing is offered before.
      " ('keep-clicked', 't', 'user', 9999999, 'new-clicked', 'provider_pending'),"
      " ('keep-accepted', 't', 'user', 9999999, 'new-accepted', 'provider_pending'),"
      " ('keep-streaming', 't', 'user', 5, 'old-streaming', 'provider_pending'),"
      // The user stopped it: not a message to offer for a retry.
      " ('keep-stopped-attempt', 't', 'user', 5, 'old-stopped', 'provider_pending'),"
      " ('keep-final', 't', 'user', 5, 'old-final', 'provider_pending'),"
      " ('drop-failed-attempt', 't', 'user', 5, 'old-failed', 'provider_pending'),"
      " ('drop-unknown-attempt', 't', 'user', 9999999, 'nope', 'provider_pending'),"
      " ('drop-empty-attempt', 't', 'user', 5, '', 'provider_pending'),"
      " ('drop-null-attempt', 't', 'user', 5, NULL, 'provider_pending'),"
      " ('keep-assistant', 't', 'assistant', 5, NULL, 'provider_pending'),"
      " ('keep-confirmed', 't', 'user', 5, NULL, 'provider_confirmed');"
      "UPDATE send_attempts SET clicked_at = 9999999 WHERE id = 'new-clicked';").ok());
  ASSERT_TRUE(repair_interrupted_sends(db, now).ok());
  const std::string unsent = kSendNeverWentOutText, awaited = kReplyAwaitedText, maybe = kSendMayHaveGoneOutText;
  // Repaired rows carry the passed clock, 10000000, and a new error text, which also replaces the
  // earlier 'boom'. Failed, stopped and already awaiting rows keep their time of 5 and their empty
  // error, shown as "-" because joining a NULL would blank the whole row.
  EXPECT_EQ(strings(db, "SELECT id || ' ' || status || ' ' || updated_at || ' ' || COALESCE(last_error, '-')"
                        " FROM send_attempts ORDER BY id"),
            (std::vector<std::string>{
                "new-accepted local_final_pending_confirmation 10000000 " + awaited,
                "new-clicked local_final_pending_confirmation 10000000 " + maybe,
                "new-local failed 10000000 " + unsent,
                "new-sending failed 10000000 " + unsent,
                "old-failed failed 5 -",
                "old-final local_final_pending_confirmation 5 -",
                "old-sending-err failed 10000000 " + unsent,
                "old-stopped stopped 5 -",
                "old-streaming local_final_pending_confirmation 10000000 " + awaited,
            }));
  for (const auto& row : strings(db, "SELECT id || ' ' || sync_state FROM turns")) {
    bool dropped = row.rfind("drop-", 0) == 0;
    // `rfind(prefix, 0) == 0` is a starts-with test. For "drop-null-attempt provider_abandoned"
    // the space is at 17, so the state is read from 18 on; this relies on ids without spaces.
    EXPECT_EQ(row.substr(row.find(' ') + 1), dropped ? "provider_abandoned" : row.rfind("keep-confirmed", 0) == 0 ? "provider_confirmed" : "provider_pending") << row;
  }
}

TEST(Schema, StartUpRepairSettlesASendOfAMomentAgo) {
  ScratchDir dir;
  fs::path p = dir / "orvanel.sqlite";
  fresh(p);
  // The set-up takes no clock from its caller, so the ages below are counted back from the real
  // time.
  std::int64_t now = now_ms_or_zero();
  {
    auto db = open_db_at(p);
    // One send is ten minutes old and the other one second old. The recent one must be settled as
    // well, since a new start means that the process running it has ended.
    ASSERT_TRUE(db->run("INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at)"
                        " VALUES ('ten', 't', 'claude', 'streaming', ?1, ?1), ('one', 't', 'claude', 'sending', ?2, ?2)",
                        now - 600000, now - 1000).ok());
  }
  Db db = fresh(p);
  EXPECT_EQ(strings(db, "SELECT id || ' ' || status FROM send_attempts ORDER BY id"),
            (std::vector<std::string>{"one failed", "ten local_final_pending_confirmation"}));
}

// Start-up's set-up runs on every start before the first write: its cost follows the sends
// left on their way, not the size of the store. Counted in SQLite's steps, never timed.
TEST(Schema, SetUpOnAStoreOfSettledTurnsDoesNotReadThemAll) {
  ScratchDir dir;
  Db db = fresh(dir / "orvanel.sqlite");
  // One transaction around the inserts spares a commit for each of the 5001 rows.
  ASSERT_TRUE(db.exec("BEGIN").ok());
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(db.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state) "
                       "VALUES (?1, 't', ?2, '{}', ?3, 'provider_imported')",
                       "turn_" + std::to_string(i), std::string(i % 2 ? "assistant" : "user"), i)
                    .ok());
  }
  // The only turn with work left, and it names no attempt. The last check finds it abandoned,
  // which shows that the low step count does not come from a repair that did nothing.
  ASSERT_TRUE(db.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state) "
                     "VALUES ('pending', 't', 'user', '{}', 9999, 'provider_pending')")
                  .ok());
  ASSERT_TRUE(db.exec("COMMIT").ok());
  std::int64_t steps = 0;
  // SQLite calls back about once every 10 virtual-machine instructions. The comma expression adds
  // one to the counter and returns 0, since a nonzero answer would interrupt the running
  // statement.
  sqlite3_progress_handler(
      db.handle(), 10, [](void* n) { return ++*static_cast<std::int64_t*>(n), 0; }, &steps);
  Status again = init_db_on(db);
  // Taken off before the checks because `db` outlives `steps`: a handler left in place would go on
  // writing to the counter's address, and later queries would be counted too.
  sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  // Visiting 5000 turns takes at least one instruction each. With about 10 instructions to a call,
  // 499 calls pass as 4990 and 500 calls fail as 5000.
  EXPECT_LT(steps * 10, 5000) << "the set-up stepped through every turn";
  EXPECT_EQ(strings(db, "SELECT sync_state FROM turns WHERE id = 'pending'"), std::vector<std::string>{"provider_abandoned"});
}

// Reading the store before start-up's check has passed: which stores may be read at once, and
// the read-only connection such reads get.
#include <gtest/gtest.h>

#include <functional>

#include "core/local_store.hpp"
#include "core/schema.hpp"
#include "core/store_file.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// A store as this version leaves it, with one thread.
void make_store(const fs::path& p) {
  auto db = open_db_at(p);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(init_db_on(*db).ok());
  ASSERT_TRUE(db->exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                       "VALUES ('t1', 'chatgpt', 'r1', 'Kept', 1)")
                  .ok());
}

void exec(const fs::path& p, const char* sql) {
  auto db = Db::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec(sql).ok()) << sql;
}

// A store as this version leaves it, then changed by `sql`.
std::function<void(const fs::path&)> store_then(const char* sql) {
  return [sql](const fs::path& p) {
    make_store(p);
    exec(p, sql);
  };
}

// A store as this version leaves it, with a file a crash could leave beside it.
std::function<void(const fs::path&)> store_beside(const char* suffix) {
  return [suffix](const fs::path& p) {
    make_store(p);
    write_bytes(fs::path(p.native() + suffix), "");
  };
}

}  // namespace

TEST(EarlyReads, OnlyASoundStoreWithACurrentSchemaIsReadBeforeItsCheck) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"as this version leaves it", make_store, true},
      {"no file yet", [](const fs::path&) {}, false},
      {"an empty file", [](const fs::path& p) { write_bytes(p, ""); }, false},
      {"another kind of file", [](const fs::path& p) { write_bytes(p, std::string(4096, 'x')); }, false},
      {"a journal left beside it", store_beside("-journal"), false},
      {"a WAL left beside it", store_beside("-wal"), false},
      {"from a version before the added columns",
       [](const fs::path& p) {
         exec(p, "CREATE TABLE threads (id TEXT PRIMARY KEY, service TEXT NOT NULL, remote_thread_id TEXT NOT NULL, "
                 "title TEXT NOT NULL, last_updated INTEGER NOT NULL)");
       },
       false},
      {"one added column missing", store_then("ALTER TABLE turns DROP COLUMN provider_created_at"), false},
      {"an index missing", store_then("DROP INDEX idx_turns_thread_created_at"), false},
      {"a trigger missing", store_then("DROP TRIGGER count_removed_turns"), false},
      {"the removal counts' row missing", store_then("DELETE FROM removal_counts"), false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    fs::path p = dir / "orvanel.sqlite";
    if (c.make) c.make(p);
    EXPECT_EQ(store_readable_before_check(p), c.readable) << c.name;
    if (!c.readable) continue;
    // The look changes nothing: set-up afterwards finds nothing to do.
    auto db = open_db_at(p);
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(schema_is_current(*db)) << c.name;
  }
}

TEST(EarlyReads, AReadStoreReadsTheStoreAndCannotWriteIt) {
  ScratchDir dir;
  fs::path p = dir / "orvanel.sqlite";
  make_store(p);
  const fs::path not_open;  // the path of a store start-up has not opened yet
  EXPECT_EQ(open_store(not_open).error().message, "database path not initialized");
  EXPECT_EQ(ReadStore(not_open).open().error().message, "database path not initialized");
  {
    const ReadStore store(p);
    EXPECT_EQ(*read_text_for_key(store, "SELECT title FROM threads WHERE id = ?1", "t1"),
              std::optional<std::string>("Kept"));
    auto db = store.open();
    ASSERT_TRUE(db.ok());
    auto wrote = db->exec("UPDATE threads SET title = 'Changed'");
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(wrote.error().extended_code & 0xff, SQLITE_READONLY);
    // A read that begins a transaction takes it without asking for the write lock.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(db->exec("DELETE FROM threads").error().extended_code & 0xff, SQLITE_READONLY);
  }
  EXPECT_FALSE(ReadStore(dir / "other.sqlite").open().ok());  // no such file, and none is made
  EXPECT_FALSE(fs::exists(dir / "other.sqlite"));
  EXPECT_EQ(*read_text_for_key(p, "SELECT title FROM threads WHERE id = ?1", "t1"),
            std::optional<std::string>("Kept"));
}

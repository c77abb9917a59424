// Damage to the search index alone at start-up, on a disk with little room: the repair asks for
// room before it changes anything, keeps the store when it cannot vacuum, and the next start
// knows what that repair left; the store is never restored for the index's sake.
#include <gtest/gtest.h>

#include <fstream>

#include "core/schema.hpp"
#include "core/search_index.hpp"
#include "core/store_file.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// A store with an index, its day's copy in slot 0, then the rows of the day after the copy.
struct IndexedStore {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";

  IndexedStore() {
    {
      Db d = std::move(open_db_at(db)).value();
      EXPECT_TRUE(init_db_on(d).ok());
      EXPECT_TRUE(d.exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                         "VALUES ('t1', 'chatgpt', 'r1', 'Kept', 1)").ok());
      add_turns(d, "early", 200);
    }
    EXPECT_TRUE(keep_search_index(db, nullptr, nullptr).ok());
    fs::create_directories(dir / "backups");
    fs::copy_file(db, dir / "backups" / "orvanel-slot0.sqlite");
    Db d = std::move(open_db_at(db)).value();
    add_turns(d, "of the day", 100);
  }
  static void add_turns(Db& d, const std::string& kind, int n) {
    EXPECT_TRUE(d.exec("BEGIN").ok());
    for (int i = 0; i < n; ++i) {
      std::string text = kind + " " + std::to_string(i) + " " + std::string(1500, static_cast<char>('a' + i % 26));
      EXPECT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                        "VALUES (?1, 't1', 'user', json_object('text', ?2), ?3)",
                        kind + std::to_string(i), text, static_cast<std::int64_t>(i))
                      .ok());
    }
    EXPECT_TRUE(d.exec("COMMIT").ok());
  }
  // Half of a leaf of the index's data overwritten, as a cut-off write leaves it.
  void tear_the_index() {
    std::int64_t page = 0, page_size = 0;
    {
      Db d = std::move(open_db_at(db)).value();
      auto size = d.prepare("PRAGMA page_size");
      ASSERT_TRUE(size.ok() && size->first_row().ok());
      page_size = *size->int64(0);
      auto st = d.prepare("SELECT pageno FROM dbstat WHERE name = 'turns_search_data' AND pagetype = 'leaf' "
                          "ORDER BY pageno DESC LIMIT 1");
      ASSERT_TRUE(st.ok() && st->first_row().ok());
      page = *st->int64(0);
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * page_size);
    std::string junk(static_cast<std::size_t>(page_size / 2), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    f.close();
    ASSERT_FALSE(is_valid_sqlite_file(db));
  }
  // The schema edit of a repair done, its vacuum never run (a kill, or no room for it).
  void leave_the_index_taken_out() {
    Db d = std::move(open_db_at(db)).value();
    ASSERT_TRUE(d.exec("PRAGMA writable_schema = ON; "
                       "DELETE FROM sqlite_master WHERE name LIKE 'turns\\_search%' ESCAPE '\\'; "
                       "PRAGMA writable_schema = OFF").ok());
    ASSERT_FALSE(is_valid_sqlite_file(db));
  }
  Status start(std::uint64_t free_bytes) {
    RestoreFileOps ops = default_restore_file_ops();
    ops.free_bytes = [free_bytes](const fs::path&) { return free_bytes; };
    ::testing::internal::CaptureStdout();
    Status s = restore_database_if_invalid_at(db, ops);
    (void)::testing::internal::GetCapturedStdout();
    return s;
  }
  std::int64_t turns_of_the_day() {
    auto d = Db::open(db.string(), SQLITE_OPEN_READONLY);
    if (!d) return -1;
    auto st = d->prepare("SELECT count(*) FROM turns WHERE id LIKE 'of the day%'");
    if (!st || !st->first_row()) return -1;
    return *st->int64(0);
  }
  bool restored() { return !names_in(dir.path, "orvanel.sqlite.invalid-").empty(); }
};

constexpr std::uint64_t kPlenty = std::uint64_t(1) << 40;

}  // namespace

// No room even for the edit: start-up says to free some space, and the file is as it was.
TEST(IndexRepair, WithoutRoomNothingChangesAndStartUpSaysToFreeSpace) {
  IndexedStore s;
  s.tear_the_index();
  const std::string before = read_bytes(s.db);
  Status started = s.start(4096);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("Free some space, then start Orvanel again."), std::string::npos)
      << started.error();
  EXPECT_EQ(read_bytes(s.db), before);
  EXPECT_FALSE(s.restored());
}

// Room for the edit but not for a vacuum: the index is taken out, its pages stay unlinked, the
// store with the day's rows is kept; the next start (room or not) keeps it too, and with room
// gives the pages back.
TEST(IndexRepair, WithoutRoomForAVacuumTheStoreIsKeptAndTheNextStartKnowsTheLeftover) {
  IndexedStore s;
  s.tear_the_index();
  const std::uint64_t size = fs::file_size(s.db);
  ASSERT_TRUE(s.start(size + (2u << 20)).ok());
  EXPECT_FALSE(s.restored());
  EXPECT_EQ(s.turns_of_the_day(), 100);
  EXPECT_FALSE(is_valid_sqlite_file(s.db));  // the unlinked pages, no vacuum yet
  for (std::uint64_t room : {std::uint64_t(4096), kPlenty}) {
    SCOPED_TRACE(room);
    ASSERT_TRUE(s.start(room).ok());
    EXPECT_FALSE(s.restored());
    EXPECT_EQ(s.turns_of_the_day(), 100);
  }
  EXPECT_TRUE(is_valid_sqlite_file(s.db));
}

// A repair killed between its edit and its vacuum, met by a start of the default file steps:
// the pages nothing links to are no reason to restore the store.
TEST(IndexRepair, ARepairCutOffBeforeItsVacuumKeepsTheStore) {
  IndexedStore s;
  s.leave_the_index_taken_out();
  ::testing::internal::CaptureStdout();
  Status started = restore_database_if_invalid_at(s.db);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(s.restored());
  EXPECT_EQ(s.turns_of_the_day(), 100);
  EXPECT_TRUE(is_valid_sqlite_file(s.db));
}

// A write that meets a full disk answers a sentence the user can act on, and stores nothing.
#include <gtest/gtest.h>

#include "core/db_error.hpp"
#include "core/schema.hpp"
#include "core/store_file.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

// SQLite answers SQLITE_FULL when the file may grow no further (here: a page limit that this
// connection sets, as a disk without room would).
TEST(DiskFull, AWriteThatMeetsAFullDiskSaysSoAndStoresNothing) {
  ScratchDir dir;
  Db db = std::move(open_db_at(dir / "orvanel.sqlite")).value();
  ASSERT_TRUE(init_db_on(db).ok());
  ASSERT_TRUE(db.exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                      "VALUES ('t1', 'chatgpt', 'r1', 'T', 1)").ok());
  auto pages = db.prepare("PRAGMA page_count");
  ASSERT_TRUE(pages.ok() && pages->first_row().ok());
  ASSERT_TRUE(db.exec(("PRAGMA max_page_count = " + std::to_string(*pages->int64(0))).c_str()).ok());
  auto wrote = db.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                      "VALUES ('u1', 't1', 'user', ?1, 1)",
                      std::string(200000, 'x'));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(db_error_text(wrote.error()),
            "The disk is full, so nothing was stored: free some space, then try again.");
  auto count = db.prepare("SELECT count(*) FROM turns");
  ASSERT_TRUE(count.ok() && count->first_row().ok());
  EXPECT_EQ(*count->int64(0), 0);
}

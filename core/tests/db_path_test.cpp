// Its own process: the database path is set once per process.
#include <gtest/gtest.h>

#include "core/database.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

// Runs the store calls before and after the path is set, in one test because the order matters:
// once a path is set, the unset state cannot be checked again. Before it, each call fails with the
// same text.
TEST(DatabasePath, EverythingWaitsForThePathAndTheFirstOneStays) {
  auto db = open_db();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db_error_text(db.error()), "database path not initialized");
  Status restored = restore_database_if_invalid();
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "database path not initialized");
  Status init = init_db();
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error(), "database path not initialized");
  ::testing::internal::CaptureStdout();
  // It returns no status to check, so silence on stdout is what the test can see.
  backup_database_daily();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ScratchDir dir;
  EXPECT_TRUE(set_database_path(dir / "orvanel.sqlite"));
  // The refused second path changes nothing: the database is later created at the first.
  EXPECT_FALSE(set_database_path(dir / "other.sqlite"));
  EXPECT_EQ(database_path(), dir / "orvanel.sqlite");
  ASSERT_TRUE(restore_database_if_invalid().ok());
  ASSERT_TRUE(init_db().ok());
  EXPECT_TRUE(is_valid_sqlite_file(dir / "orvanel.sqlite"));
  EXPECT_FALSE(fs::exists(dir / "other.sqlite"));
}

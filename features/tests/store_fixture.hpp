#pragma once
// The features' test store, and clocks to stop or move by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/testing/store_db.hpp"
#include "features/ms_clock.hpp"

namespace orv::testing {

// The test store as start-up leaves it in a data folder of its own.
struct StoreTest : ::testing::Test, StoreDb {
  StoreTest() : StoreDb(Opening::start_up) {}
  void SetUp() override {}

  // A second connection, for a test that needs one of its own beside the fixture's.
  Db raw() {
    auto second = Db::open(db_path.string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(second.ok());
    return std::move(second).value();
  }
  void add_thread(const std::string& id, const std::string& service, const std::string& remote) {
    thread(id, service, remote, "imported", 5, "A title");
  }
  std::string text(const std::string& sql) { return value(sql); }

  std::filesystem::path db_path = file;
};

// A clock stopped on one millisecond.
inline MsClock stopped_at(std::int64_t ms) {
  return [ms] { return Result<std::int64_t>(ms); };
}

// A clock that moves one millisecond on each reading, from `start`.
inline MsClock ticking_from(std::int64_t start) {
  auto next = std::make_shared<std::int64_t>(start);
  return [next] { return Result<std::int64_t>((*next)++); };
}

inline MsClock broken_clock() {
  return [] { return Result<std::int64_t>(fail("time went backwards")); };
}

// A store path in an existing folder whose file does not exist yet: a call that opens the
// store creates it.
inline std::filesystem::path unopened_store(const ScratchDir& dir) { return dir / "never.sqlite"; }

}  // namespace orv::testing

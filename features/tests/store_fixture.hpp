#pragma once
// A fresh local store for one test, with helpers to plant rows and stop the clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/local_store.hpp"
#include "core/sqlite.hpp"
#include "core/testing/scratch_dir.hpp"
#include "features/ms_clock.hpp"

namespace orv::testing {

struct StoreTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(open_local_store(dir.path).ok());
    db_path = local_store_path(dir.path);
  }

  // A second connection for planting and inspecting rows behind the functions' backs.
  Db raw() {
    auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  void exec(const std::string& sql) {
    auto db = raw();
    auto r = db.exec(sql.c_str());
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }
  void add_thread(const std::string& id, const std::string& service, const std::string& remote) {
    auto db = raw();
    auto r = db.run(
        "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
        "VALUES (?1, ?2, ?3, 'A title', 5, 'imported')",
        id, service, remote);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }
  std::int64_t count(const std::string& sql) {
    auto db = raw();
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->first_row().ok());
    return *st->int64(0);
  }
  std::string text(const std::string& sql) {
    auto db = raw();
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->first_row().ok()) << sql;
    auto t = st->opt_text(0);
    return t.ok() && *t ? **t : std::string("<null>");
  }

  ScratchDir dir;
  std::filesystem::path db_path;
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

#pragma once
// The C++ tests' store: a database file with the program's schema in a scratch folder of its
// own, one connection to it, and short ways to plant rows and read single values back. Turns are
// planted through the program's own writer, so a fixture row is a row the program could have
// written. The store fixtures of the upper folders extend this one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/store_file.hpp"
#include "core/local_store.hpp"
#include "core/schema.hpp"
#include "core/sqlite.hpp"
#include "core/testing/scratch_dir.hpp"
#include "core/turn_rows.hpp"

namespace orv::testing {

class StoreDb {
 public:
  // How the file is made: the schema alone on a new file, or start-up's whole store steps on
  // the scratch folder (backups, migrations, send repair).
  enum class Opening { schema, start_up };

  explicit StoreDb(Opening how = Opening::schema) {
    if (how == Opening::start_up) {
      if (auto s = open_local_store(dir.path); !s) throw std::runtime_error(s.error());
      auto opened = Db::open(file.string(), SQLITE_OPEN_READWRITE);
      if (!opened) throw std::runtime_error(db_error_text(opened.error()));
      db = std::move(opened).value();
      return;
    }
    auto opened = open_db_at(file);
    if (!opened) throw std::runtime_error(db_error_text(opened.error()));
    db = std::move(opened).value();
    // No test over this store is about durability.
    (void)db.exec("PRAGMA synchronous = OFF");
    if (auto schema = init_db_on(db); !schema) throw std::runtime_error(schema.error());
  }

  ScratchDir dir;
  std::filesystem::path file = local_store_path(dir.path);
  Db db;

  void exec(const std::string& sql) {
    auto r = db.exec(sql.c_str());
    ASSERT_TRUE(r.ok()) << db_error_text(r.error()) << " in " << sql;
  }

  void thread(const std::string& id, const std::string& service, const std::string& remote,
              const std::string& origin = "imported", std::int64_t last_updated = 5,
              const std::string& title = "T") {
    auto r = db.run(
        "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, service, remote, title, last_updated, origin);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }

  void turn(const TurnRow& row) {
    auto r = insert_turn(db, row);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error()) << " planting turn " << row.turn.id;
  }

  // The first column of the first row as text: "<null>" for NULL, "<none>" without a row.
  template <class... A>
  std::string value(const std::string& sql, const A&... args) {
    auto st = bound_query(db, sql, args...);
    if (!st) return "<error " + db_error_text(st.error()) + ">";
    auto row = st->step();
    if (!row) return "<error " + db_error_text(row.error()) + ">";
    if (!*row) return "<none>";
    if (st->column_type(0) == SQLITE_NULL) return "<null>";
    return reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0));
  }
  std::int64_t count(const std::string& sql) { return std::stoll(value(sql)); }
};

}  // namespace orv::testing

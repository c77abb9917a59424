/*
 * Tests keep a BridgeDb as a member, insert rows through its writers, run the bridge code against
 * the same file path, and read single columns back as text to compare. The writers' defaults fit
 * together: a turn or an attempt falls in thread "t1", and a thread gets conversation "conv-1" of
 * "chatgpt". A writer checks its insert with ASSERT_TRUE, which returns only from the writer, so
 * after a failed insert the test is marked failed but its body goes on.
 */
#pragma once
// A fresh database file with the real schema, and small writers and readers of the rows the
// bridge tests look at.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"

namespace orv::testing {

// The member order matters: file is computed from dir, and db is destroyed before dir.
struct BridgeDb {
  ScratchDir dir;
  fs::path file = dir / "orvanel.sqlite";
  Db db;

  BridgeDb() {
    auto opened = open_db_at(file);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // setup throws.
    if (!opened) throw std::runtime_error(db_error_text(opened.error()));
    db = std::move(opened).value();
    auto schema = init_db_on(db);
    if (!schema) throw std::runtime_error(schema.error());
  }

  void exec(const std::string& sql) {
    auto r = db.exec(sql.c_str());
    ASSERT_TRUE(r.ok()) << db_error_text(r.error()) << " in " << sql;
  }

  void thread(const std::string& id, const std::string& service = "chatgpt",
              const std::string& remote = "conv-1", const std::string& origin = "imported") {
    auto r = db.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                    "VALUES (?1, ?2, ?3, 'T', 5, ?4)",
                    id, service, remote, origin);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }

  void attempt(const std::string& id, const std::string& status,
               const std::optional<std::string>& user_turn = std::nullopt,
               const std::string& service = "chatgpt", const std::string& thread_id = "t1",
               const std::optional<std::string>& last_error = std::nullopt,
               std::int64_t updated_at = 10) {
    // The conversation is 'conv-1' whatever thread is passed; a test that needs none must update
    // the row afterwards.
    auto r = db.run(
        "INSERT INTO send_attempts (id, thread_id, service, remote_thread_id, local_user_turn_id, "
        "local_assistant_turn_id, status, created_at, updated_at, last_error) "
        "VALUES (?1, ?2, ?3, 'conv-1', ?4, 'asst-0', ?5, 3, ?6, ?7)",
        id, thread_id, service, user_turn, status, updated_at, last_error);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }

  // Optional members left unset are stored as SQL NULL.
  struct TurnRow {
    std::string id;
    std::string thread_id = "t1";
    std::string role = "user";
    std::string sync_state = "provider_pending";
    std::optional<std::string> attempt_id;
    std::int64_t created_at = 100;
    std::optional<std::string> raw;
    std::optional<std::string> html;
    std::optional<std::string> source;
  };
  void turn(const TurnRow& t) {
    auto r = db.run(
        "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, "
        "artifact_source, created_at, attempt_id, sync_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        t.id, t.thread_id, t.role, t.html, t.raw, t.source, t.created_at, t.attempt_id, t.sync_state);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }

  // The first column of the first row as text ("<null>" for null, "<none>" without a row).
  std::string one(const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) return "<error " + db_error_text(st.error()) + ">";
    auto row = st->step();
    if (!row || !*row) return "<none>";
    // This check must come first: the text of a NULL column is a null pointer, which a std::string
    // cannot be built from.
    if (st->column_type(0) == SQLITE_NULL) return "<null>";
    return reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0));
  }
  // The column may be any SQL expression, such as COALESCE(clicked_at, 'none'). The id is pasted
  // between quotes, so it must hold none itself.
  std::string attempt_field(const std::string& id, const std::string& column) {
    return one("SELECT " + column + " FROM send_attempts WHERE id = '" + id + "'");
  }
  std::string status(const std::string& id) { return attempt_field(id, "status"); }
  std::string sync_state(const std::string& turn_id) {
    return one("SELECT sync_state FROM turns WHERE id = '" + turn_id + "'");
  }
};

}  // namespace orv::testing

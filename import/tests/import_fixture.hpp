/*
 * Gives each test a fresh database that already holds thread t1 (chatgpt, conv-1), the default
 * thread of stored turns and sends, so a row can be added without naming one. Stored turns go in
 * through add() with raw_text() as their JSON, cap() builds the captured side that an import is
 * fed, and value() reads results back as text. The inserting helpers turn an SQL error into a test
 * failure, but a failed ASSERT leaves only the helper: the test body runs on.
 */
#pragma once
// A real database file with the program's schema, and short ways to put threads, turns, sends
// and captured turns into it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/store_file.hpp"
#include "core/local_store.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/schema.hpp"
#include "core/testing/scratch_dir.hpp"

namespace orv::testing {

struct StoredTurn {
  std::string id;
  std::string role = "assistant";
  std::optional<std::string> raw;  // content_raw_json
  std::int64_t created_at = 1000;
  std::string thread_id = "t1";
  std::optional<std::string> html;
  std::int64_t has_images = 0;
  std::optional<std::string> attempt_id;
  std::string sync_state = "provider_imported";
  std::optional<std::string> node_id;
  std::optional<std::string> artifact_type;
  std::optional<std::string> artifact_source;
};

// The raw JSON an import writes: {"sourceNodeId":..,"text":..}, node id left out when none.
inline std::string raw_text(const std::string& text, const std::optional<std::string>& node = std::nullopt) {
  // The node id goes only into the JSON here; the provider_node_id column is filled from
  // StoredTurn::node_id, so a test that wants both must give the id twice.
  Json j = Json::object();
  if (node) j["sourceNodeId"] = *node;
  j["text"] = text;
  return dump_compact(j);
}

inline ProviderImportTurnInput cap(std::string role, std::string text,
                                   std::optional<std::string> node = std::nullopt) {
  ProviderImportTurnInput t;
  t.role = std::move(role);
  t.plain_text = std::move(text);
  t.source_node_id = std::move(node);
  return t;
}

struct ImportDb : ::testing::Test {
  // Members are destroyed in reverse order, so db goes first, while the directory object that
  // holds its file is still alive.
  ScratchDir dir;
  Db db;

  void SetUp() override {
    auto opened = open_db_at(dir / "orvanel.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::move(*opened);
    exec("PRAGMA synchronous = OFF");  // no test here is about durability
    auto made = init_db_on(db);
    ASSERT_TRUE(made.ok()) << made.error();
    add_thread("t1", "chatgpt", "conv-1");
  }

  void exec(const std::string& sql) {
    auto r = db.exec(sql.c_str());
    ASSERT_TRUE(r.ok()) << r.error().message << " in " << sql;
  }

  void add_thread(const std::string& id, const std::string& service, const std::string& remote) {
    auto r = db.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                    "VALUES (?1, ?2, ?3, 'T', 1)",
                    id, service, remote);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  void add(const StoredTurn& t) {
    // The html is bound as ?4 and the raw JSON as ?5, the reverse of their order in StoredTurn;
    // has_artifacts is fixed at 0.
    auto r = db.run(
        "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, "
        "artifact_type, artifact_source, created_at, has_images, has_artifacts, attempt_id, "
        "sync_state, provider_node_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12)",
        t.id, t.thread_id, t.role, t.html, t.raw, t.artifact_type, t.artifact_source, t.created_at,
        t.has_images, t.attempt_id, t.sync_state, t.node_id);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  void add_attempt(const std::string& id, const std::string& status, std::int64_t updated_at,
                   const std::string& thread_id = "t1") {
    auto r = db.run(
        "INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at) "
        "VALUES (?1, ?2, 'chatgpt', ?3, 1, ?4)",
        id, thread_id, status, updated_at);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // The first column of the first row, as text ("<null>" for NULL, "<none>" without a row).
  template <class... A>
  std::string value(const std::string& sql, const A&... args) {
    auto st = db.prepare(sql);
    if (!st) return "<error " + st.error().message + ">";
    if (!st->bind_all(args...)) return "<bind error>";
    auto row = st->step();
    if (!row) return "<error " + row.error().message + ">";
    if (!*row) return "<none>";
    // NULL is told apart first, because sqlite3_column_text returns a null pointer for it, and no
    // std::string may be built from that.
    if (st->column_type(0) == SQLITE_NULL) return "<null>";
    return reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0));
  }

  // The column is pasted into the statement, since a placeholder can stand for a value but not for
  // a name.
  std::string turn_col(const std::string& id, const std::string& column) {
    return value("SELECT " + column + " FROM turns WHERE id = ?1", id);
  }
  // Needs a query whose first column is a number: the texts value() gives for no row, NULL or an
  // error make std::stoll throw.
  std::int64_t count(const std::string& sql) { return std::stoll(value(sql)); }
};

}  // namespace orv::testing

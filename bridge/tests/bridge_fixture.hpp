#pragma once
// The test store with the rows the bridge tests look at: sends and turns in the shape the send
// road leaves them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/testing/store_db.hpp"

namespace orv::testing {

namespace fs = std::filesystem;

struct BridgeDb : StoreDb {
  void thread(const std::string& id, const std::string& service = "chatgpt",
              const std::string& remote = "conv-1", const std::string& origin = "imported") {
    StoreDb::thread(id, service, remote, origin);
  }

  void attempt(const std::string& id, const std::string& status,
               const std::optional<std::string>& user_turn = std::nullopt,
               const std::string& service = "chatgpt", const std::string& thread_id = "t1",
               const std::optional<std::string>& last_error = std::nullopt,
               std::int64_t updated_at = 10) {
    auto r = db.run(
        "INSERT INTO send_attempts (id, thread_id, service, remote_thread_id, local_user_turn_id, "
        "local_assistant_turn_id, status, created_at, updated_at, last_error) "
        "VALUES (?1, ?2, ?3, 'conv-1', ?4, 'asst-0', ?5, 3, ?6, ?7)",
        id, thread_id, service, user_turn, status, updated_at, last_error);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
  }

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
    orv::TurnRow row;
    row.turn.id = t.id;
    row.turn.thread_id = t.thread_id;
    row.turn.role = t.role;
    row.turn.content_rendered_html = t.html;
    row.turn.content_raw_json = t.raw;
    row.turn.artifact_source = t.source;
    row.turn.created_at = t.created_at;
    row.attempt_id = t.attempt_id;
    row.sync_state = t.sync_state;
    StoreDb::turn(row);
  }

  std::string one(const std::string& sql) { return value(sql); }
  std::string attempt_field(const std::string& id, const std::string& column) {
    return value("SELECT " + column + " FROM send_attempts WHERE id = ?1", id);
  }
  std::string status(const std::string& id) { return attempt_field(id, "status"); }
  std::string sync_state(const std::string& turn_id) {
    return value("SELECT sync_state FROM turns WHERE id = ?1", turn_id);
  }
};

}  // namespace orv::testing

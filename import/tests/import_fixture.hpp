#pragma once
// The test store with short ways to put threads, stored turns, sends and captured turns into it
// in the shapes the import meets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/testing/store_db.hpp"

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

struct ImportDb : ::testing::Test, StoreDb {
  void SetUp() override { add_thread("t1", "chatgpt", "conv-1"); }

  void add_thread(const std::string& id, const std::string& service, const std::string& remote) {
    thread(id, service, remote, "imported", 1);
  }

  void add(const StoredTurn& t) {
    TurnRow row;
    row.turn.id = t.id;
    row.turn.thread_id = t.thread_id;
    row.turn.role = t.role;
    row.turn.content_rendered_html = t.html;
    row.turn.content_raw_json = t.raw;
    row.turn.artifact_type = t.artifact_type;
    row.turn.artifact_source = t.artifact_source;
    row.turn.created_at = t.created_at;
    row.turn.has_images = t.has_images;
    row.attempt_id = t.attempt_id;
    row.sync_state = t.sync_state;
    row.provider_node_id = t.node_id;
    turn(row);
  }

  void add_attempt(const std::string& id, const std::string& status, std::int64_t updated_at,
                   const std::string& thread_id = "t1") {
    auto r = db.run(
        "INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at) "
        "VALUES (?1, ?2, 'chatgpt', ?3, 1, ?4)",
        id, thread_id, status, updated_at);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  std::string turn_col(const std::string& id, const std::string& column) {
    return value("SELECT " + column + " FROM turns WHERE id = ?1", id);
  }
};

}  // namespace orv::testing

/*
 * Turns one import decision into one row of `sync_audits`. record_sync_audit reads the clock
 * first, then gathers the newest node id, the debug figures and the tail hashes, packs them into a
 * JSON payload and inserts that beside the main figures. The readers of the debug JSON fall back
 * to an empty text or zero, so a malformed report still leaves a row. Failures of the clock, the
 * prepare, the bind or the insert go back to the caller.
 */
#include "import/audit.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "import/turn_text.hpp"

namespace orv {

namespace {

std::string text_key(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A parsed non-negative number is held as unsigned and a negative one as signed, so both forms are
// read: 12 comes through the second branch, -3 through the first. 9223372036854775808 does not fit
// the column's signed type and gives 0, as does a float such as 4.0.
std::int64_t integer_key(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  return 0;
}

// Tries this many following milliseconds before the primary-key failure stands.
constexpr int kAuditIdTries = 1000;

}  // namespace

AuditDebugValues audit_debug_values(const Json& debug_info) {
  AuditDebugValues v;
  if (!debug_info.is_object()) return v;
  v.selected_by = text_key(debug_info, "selectedBy");
  v.visible_tail_score = integer_key(debug_info, "visibleTailScore");
  v.mapping_nodes = integer_key(debug_info, "mappingNodes");
  v.selected_turns = integer_key(debug_info, "selectedTurns");
  v.all_turns = integer_key(debug_info, "allTurns");
  v.current_branch_turns = integer_key(debug_info, "currentBranchTurns");
  v.active_branch_turns = integer_key(debug_info, "activeBranchTurns");
  return v;
}

std::string last_source_node_id(const std::vector<ProviderImportTurnInput>& turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->source_node_id) return *it->source_node_id;
  }
  return {};
}

std::string audit_payload_json(const AuditDebugValues& d, bool accepted, const std::string& reason,
                               const std::string& last_node_id, const std::vector<std::string>& tail) {
  // Inserted in byte order of the keys: the JSON type keeps insertion order.
  Json p = Json::object();
  p["accepted"] = accepted;
  p["activeBranchTurns"] = d.active_branch_turns;
  p["allTurns"] = d.all_turns;
  p["currentBranchTurns"] = d.current_branch_turns;
  p["lastSourceNodeId"] = last_node_id;
  p["mappingNodes"] = d.mapping_nodes;
  p["reason"] = reason;
  p["selectedBy"] = d.selected_by;
  p["selectedTurns"] = d.selected_turns;
  p["tailHashes"] = tail;
  p["visibleTailScore"] = d.visible_tail_score;
  return dump_compact(p);
}

Status record_sync_audit(Db& db, const std::string& thread_id, const std::string& remote_thread_id,
                         const std::vector<ProviderImportTurnInput>& turns, const Json& debug_info,
                         bool accepted, const std::string& reason, const MsClock& clock) {
  auto now = clock();
  if (!now) return std::move(now).take_error();
  const std::string last_node = last_source_node_id(turns);
  const AuditDebugValues debug = audit_debug_values(debug_info);
  // The mapping node and active branch counts and the tail hashes are stored only in this payload;
  // they have no column of their own.
  const std::string payload = audit_payload_json(debug, accepted, reason, last_node, tail_hashes(turns));

  auto st = db.prepare(
      "INSERT INTO sync_audits (id, thread_id, remote_thread_id, created_at, selected_by, "
      "visible_tail_score, selected_turns, all_turns, current_branch_turns, last_source_node_id, "
      "accepted, reason, payload_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!st) return db_fail(st.error());
  std::int64_t created_at = *now;
  // The time is part of the row's id, so moving it on by one changes both. With a row already at
  // 1000, the first try collides and the second is stored at 1001.
  for (int attempt = 0;; ++attempt, ++created_at) {
    // SQLite refuses new bindings on a stepped statement until it is reset.
    sqlite3_reset(st->handle());
    auto b = st->bind_all(stable_turn_id(thread_id, "sync-audit", created_at, remote_thread_id),
                          thread_id, remote_thread_id, created_at, debug.selected_by,
                          debug.visible_tail_score, debug.selected_turns, debug.all_turns,
                          debug.current_branch_turns, last_node, std::int64_t{accepted ? 1 : 0},
                          reason, payload);
    if (!b) return db_fail(b.error());
    auto r = st->run();
    if (r) return ok_status();
    // Only a taken id is worth another try; a different failure would come back at the next
    // millisecond too.
    const bool taken = r.error().kind == DbError::Kind::Sqlite &&
                       r.error().extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
    if (!taken || attempt + 1 >= kAuditIdTries) return db_fail(r.error());
  }
}

}  // namespace orv

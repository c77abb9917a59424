#pragma once
// The sync audit trail: one row per import decision (taken, repaired from, preserved against or
// rejected), with the page script's selection figures, the newest captured node id and
// fingerprints of the captured tail. The only writer of `sync_audits`.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

using MsClock = std::function<Result<std::int64_t>()>;

// The figures the ChatGPT page scripts report about the branch they chose. Read only from an
// object: a text key must hold a JSON string (else ""), a count a JSON integer (else 0).
struct AuditDebugValues {
  std::string selected_by;
  std::int64_t visible_tail_score = 0;
  std::int64_t mapping_nodes = 0;
  std::int64_t selected_turns = 0;
  std::int64_t all_turns = 0;
  std::int64_t current_branch_turns = 0;
  std::int64_t active_branch_turns = 0;
};
AuditDebugValues audit_debug_values(const Json& debug_info);

// Scanning from the newest captured turn, the node id of the first one that carries the key at
// all, even an empty one; "" when none does.
std::string last_source_node_id(const std::vector<ProviderImportTurnInput>& turns);

// The compact payload: eleven keys in byte order.
std::string audit_payload_json(const AuditDebugValues& debug, bool accepted, const std::string& reason,
                               const std::string& last_node_id, const std::vector<std::string>& tail);

// Writes one row with one statement on the caller's connection (no transaction of its own).
// The row's time is the clock's reading; when an audit of the same thread and conversation
// already holds that millisecond, the next free one is taken, so two decisions in one
// millisecond both keep their row and their order.
Status record_sync_audit(Db& db, const std::string& thread_id, const std::string& remote_thread_id,
                         const std::vector<ProviderImportTurnInput>& turns, const Json& debug_info,
                         bool accepted, const std::string& reason, const MsClock& clock);

}  // namespace orv

/*
 * Reads one thread's sync audits, newest first and at most 20; a failed open, prepare or bind ends
 * the call with that error.
 */
#include "core/local_store.hpp"
#include "core/rows.hpp"
#include "core/search.hpp"

namespace orv {

Result<std::vector<SyncAuditRecord>> list_sync_audits(const ReadStore& store, const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  // NULL counts and scores read as 0, a NULL selected_by as empty text; last_source_node_id has no
  // fallback, so its NULL reaches sync_audit_from_row.
  auto st = db->prepare(
      "SELECT thread_id, remote_thread_id, COALESCE(selected_by, ''), "
      "COALESCE(visible_tail_score, 0), COALESCE(selected_turns, 0), COALESCE(all_turns, 0), "
      "COALESCE(current_branch_turns, 0), last_source_node_id, created_at "
      "FROM sync_audits WHERE thread_id = ?1 ORDER BY created_at DESC LIMIT 20");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  return to_result(collect_rows<SyncAuditRecord>(*st, sync_audit_from_row));
}

}  // namespace orv

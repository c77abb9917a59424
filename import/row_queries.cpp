/*
 * Reads and merges thread rows with short SQL statements, so an import or the thread index can
 * decide what to do with a provider conversation. Plain lookups hand back the database error as it
 * is, no-rows included, while the readings that return a Result turn errors over through db_fail.
 * Where a missing row is an ordinary answer, as for the newest node or the chain lookup, it
 * becomes an empty optional. The one write, the upsert, asks the chain table first and then reads
 * the row back through the same loaders.
 */
#include "import/row_queries.hpp"

#include "core/rows.hpp"
#include "core/threads.hpp"
#include "import/imported_turn.hpp"

namespace orv {

namespace {

// The where text starts at FROM, since only the SELECT and the column list are put in front of it.
// That list and thread_from_row belong together: a column added or moved in one must follow in the
// other.
template <class... A>
DbResult<ThreadRecord> single_thread(Db& db, const std::string& where, const A&... args) {
  return read_first_row(db, std::string("SELECT ") + kThreadRecordColumns + " " + where, thread_from_row,
                        args...);
}

// Both newest-node readings share this text, so they agree on which turn is newest. The limit is
// pasted in as SQL, either a literal such as "1" or a placeholder such as "?2" that the caller
// must then bind; ?1 is the thread id in both cases.
std::string newest_node_sql(const char* columns, const char* limit) {
  return std::string("SELECT ") + columns + " FROM turns WHERE thread_id = ?1 AND " +
         kStoredSourceNodeSql + " IS NOT NULL AND " + kStoredSourceNodeSql +
         " != '' ORDER BY created_at DESC, id DESC LIMIT " + limit;
}

}  // namespace

DbResult<std::int64_t> count_thread_turns(Db& db, const std::string& thread_id) {
  return single_int64(db, "SELECT COUNT(*) FROM turns WHERE thread_id = ?1", thread_id);
}

// The bound is exclusive: an attempt updated at exactly updated_after_ms is not counted.
DbResult<std::int64_t> count_in_flight_send_attempts(Db& db, const std::string& thread_id,
                                                     std::int64_t updated_after_ms) {
  return single_int64(db,
                      "SELECT COUNT(*) FROM send_attempts WHERE thread_id = ?1 "
                      "AND status IN ('local_pending', 'sending', 'accepted', 'streaming') "
                      "AND updated_at > ?2",
                      thread_id, updated_after_ms);
}

Result<ImportCounts> read_import_counts(Db& db, const std::string& thread_id,
                                        std::int64_t import_started_ms) {
  auto turns = count_thread_turns(db, thread_id);
  if (!turns) return db_fail(turns.error());
  // With an import begun at 1,000,000 the bound is 760,000, so an attempt last touched at 760,001
  // still counts as live and one at 760,000 does not.
  auto live = count_in_flight_send_attempts(db, thread_id, import_started_ms - kInFlightWindowMs);
  if (!live) return db_fail(live.error());
  return ImportCounts{*turns, *live};
}

DbResult<std::string> find_thread_id_by_remote(Db& db, const std::string& service,
                                               const std::string& remote_thread_id) {
  return single_text(db, "SELECT id FROM threads WHERE service = ?1 AND remote_thread_id = ?2 LIMIT 1",
                     service, remote_thread_id);
}

Result<std::optional<std::string>> latest_source_node_id(Db& db, const std::string& thread_id) {
  auto id = single_text(db, newest_node_sql(kStoredSourceNodeSql, "1"), thread_id);
  if (id) return std::optional<std::string>(std::move(*id));
  // A thread whose turns carry no node id is a normal case, so only other errors fail the call.
  if (id.error().kind == DbError::Kind::NoRows) return std::optional<std::string>();
  return db_fail(id.error());
}

Result<std::vector<std::pair<std::string, std::string>>> latest_source_node_roles(
    Db& db, const std::string& thread_id) {
  const std::string columns = std::string(kStoredSourceNodeSql) + ", role";
  auto st = db.prepare(newest_node_sql(columns.c_str(), "?2"));
  if (!st) return db_fail(st.error());
  // The 2 fills the ?2 placed as the limit; a thread with a single such turn gives one pair, and
  // one with none gives an empty vector.
  if (auto b = st->bind_all(thread_id, std::int64_t{2}); !b) return db_fail(b.error());
  auto rows = collect_rows<std::pair<std::string, std::string>>(
      *st, [](const Stmt& row) -> DbResult<std::pair<std::string, std::string>> {
        auto node = row.text(0);
        if (!node) return node.error();
        auto role = row.text(1);
        if (!role) return role.error();
        return std::make_pair(std::move(*node), std::move(*role));
      });
  if (!rows) return db_fail(rows.error());
  return std::move(*rows);
}

DbResult<std::optional<std::string>> find_chained_thread_id(Db& db, const std::string& service,
                                                            const std::string& remote_thread_id) {
  auto id = single_text(db,
                        "SELECT thread_id FROM thread_remote_chain WHERE service = ?1 AND "
                        "remote_thread_id = ?2",
                        service, remote_thread_id);
  if (id) return std::optional<std::string>(std::move(*id));
  if (id.error().kind == DbError::Kind::NoRows) return std::optional<std::string>();
  return id.error();
}

DbResult<ThreadRecord> load_thread_by_id(Db& db, const std::string& thread_id) {
  return single_thread(db, "FROM threads WHERE id = ?1", thread_id);
}

DbResult<ThreadRecord> load_thread_by_remote(Db& db, const std::string& service,
                                             const std::string& remote_thread_id) {
  return single_thread(db, "FROM threads WHERE service = ?1 AND remote_thread_id = ?2", service,
                       remote_thread_id);
}

Result<ThreadRecord> upsert_indexed_thread(Db& db, const std::string& service,
                                           const std::string& remote_thread_id,
                                           const std::string& title, std::int64_t last_updated,
                                           const std::optional<std::string>& project_name,
                                           bool keep_stored_time) {
  // The chain is asked before the insert, because writing first would create or revive a separate
  // row for a conversation that already lives in another thread.
  auto chained = find_chained_thread_id(db, service, remote_thread_id);
  if (!chained) return db_fail(chained.error());
  if (*chained) return to_result(load_thread_by_id(db, **chained));

  // On a conflict the stored id stays, as the update does not set it. A stored "Trip" survives an
  // incoming "Cached thread 7", yet a new row takes that placeholder as its title. A listed
  // conversation loses its deleted mark and miss count, a null project name leaves the stored one,
  // and ?7 matters only for a row that already exists.
  auto written = db.run(
      "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind, "
      "project_name) VALUES (?1, ?2, ?3, ?4, ?5, 'remote_available', ?6) "
      "ON CONFLICT(service, remote_thread_id) DO UPDATE SET "
      "title = CASE WHEN threads.user_titled = 1 OR excluded.title LIKE 'Cached thread %' "
      "THEN threads.title ELSE excluded.title END, "
      "last_updated = CASE WHEN ?7 THEN threads.last_updated ELSE excluded.last_updated END, "
      "is_deleted = 0, deletion_miss_count = 0, "
      "project_name = COALESCE(excluded.project_name, threads.project_name), "
      "origin_kind = CASE WHEN threads.origin_kind IN ('local', 'imported') "
      "THEN threads.origin_kind ELSE 'remote_available' END",
      remote_thread_local_id(service, remote_thread_id), service, remote_thread_id, title,
      last_updated, project_name, keep_stored_time ? 1 : 0);
  if (!written) return db_fail(written.error());
  // Read back by service and conversation id, not by the id computed for the insert, since an
  // existing row may carry a different one.
  return to_result(load_thread_by_remote(db, service, remote_thread_id));
}

}  // namespace orv

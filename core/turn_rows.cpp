/*
 * Builds the insert for a turn, binds rows to it and runs it; the clash choice and the raw JSON
 * expression are fixed in the SQL at prepare, so rows differ only in bound values.
 */
#include "core/turn_rows.hpp"

namespace orv {

namespace {

std::string insert_sql(TurnClash clash, std::string_view raw_json) {
  // OR IGNORE also skips a row that breaks a NOT NULL or CHECK rule, and still reports success.
  std::string sql = clash == TurnClash::keep ? "INSERT OR IGNORE INTO turns " : "INSERT INTO turns ";
  sql +=
      "(id, thread_id, role, content_rendered_html, content_raw_json, artifact_type, artifact_source, "
      "created_at, has_images, has_artifacts, attempt_id, sync_state, provider_node_id, provider_created_at) "
      "VALUES (?1, ?2, ?3, ?4, ";
  // Spliced in as SQL, not bound: it must be an expression such as ?5, never turn text.
  sql += raw_json;
  sql += ", ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
  // Columns not named here, such as thread_id, attempt_id and the artifact ones, keep their stored
  // values.
  if (clash == TurnClash::overwrite) {
    sql +=
        " ON CONFLICT(id) DO UPDATE SET role = excluded.role, "
        "content_rendered_html = excluded.content_rendered_html, "
        "content_raw_json = excluded.content_raw_json, created_at = excluded.created_at, "
        "has_images = excluded.has_images, sync_state = excluded.sync_state, "
        "provider_node_id = excluded.provider_node_id, "
        "provider_created_at = excluded.provider_created_at";
  }
  return sql;
}

}  // namespace

DbResult<TurnWriter> TurnWriter::prepare(Db& db, TurnClash clash, std::string_view raw_json) {
  auto st = db.prepare(insert_sql(clash, raw_json));
  if (!st) return st.error();
  return TurnWriter(std::move(*st));
}

// The order must match the column list in insert_sql: provider_created_at goes last, as ?14, just
// before write's extras.
DbStatus TurnWriter::bind_row(const TurnRow& row) {
  const TurnRecord& t = row.turn;
  return st_.bind_all(t.id, t.thread_id, t.role, t.content_rendered_html, t.content_raw_json, t.artifact_type,
                      t.artifact_source, t.created_at, t.has_images, t.has_artifacts, row.attempt_id,
                      row.sync_state, row.provider_node_id, t.provider_created_at);
}

DbStatus insert_turn(Db& db, const TurnRow& row, TurnClash clash) {
  auto writer = TurnWriter::prepare(db, clash);
  if (!writer) return writer.error();
  return writer->write(row);
}

}  // namespace orv

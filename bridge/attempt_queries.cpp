#include "bridge/attempt_queries.hpp"

#include "core/json.hpp"

namespace orv {

namespace {

// Prepared, bound and stepped to its first row (the no-row error when there is none).
template <class... A>
DbResult<Stmt> first_row(Db& db, std::string_view sql, const A&... args) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind_all(args...); !b) return b.error();
  if (auto r = st->first_row(); !r) return r.error();
  return std::move(st).value();
}

template <class... A>
DbResult<std::int64_t> count(Db& db, std::string_view sql, const A&... args) {
  auto st = first_row(db, sql, args...);
  if (!st) return st.error();
  return st->int64(0);
}

// Typed reads of one row in column order; the first failed read is the row's error.
class Columns {
 public:
  explicit Columns(const Stmt& st) : st_(st) {}
  std::string text(int i) { return take(st_.text(i)); }
  std::optional<std::string> opt_text(int i) { return take(st_.opt_text(i)); }
  std::int64_t int64(int i) { return take(st_.int64(i)); }
  const std::optional<DbError>& error() const { return error_; }
  template <class T>
  DbResult<T> done(T value) const {
    if (error_) return *error_;
    return value;
  }

 private:
  template <class T>
  T take(DbResult<T> r) {
    if (r) return std::move(r).value();
    if (!error_) error_ = r.error();
    return T{};
  }
  const Stmt& st_;
  std::optional<DbError> error_;
};

}  // namespace

DbResult<std::optional<std::string>> load_attempt_user_turn_id(Db& db,
                                                                const std::string& attempt_id) {
  auto st = first_row(db, "SELECT local_user_turn_id FROM send_attempts WHERE id = ?1", attempt_id);
  if (!st) {
    if (st.error().kind == DbError::Kind::NoRows) return std::optional<std::string>();
    return st.error();
  }
  return st->opt_text(0);
}

DbResult<std::optional<std::string>> load_attempt_status(Db& db, const std::string& attempt_id) {
  auto st = first_row(db, "SELECT status FROM send_attempts WHERE id = ?1", attempt_id);
  if (!st) {
    if (st.error().kind == DbError::Kind::NoRows) return std::optional<std::string>();
    return st.error();
  }
  auto status = st->text(0);
  if (!status) return status.error();
  return std::optional<std::string>(std::move(status).value());
}

DbResult<AttemptThreadAndService> load_attempt_thread_and_service(Db& db,
                                                                  const std::string& attempt_id) {
  auto st = first_row(db, "SELECT thread_id, service FROM send_attempts WHERE id = ?1", attempt_id);
  if (!st) return st.error();
  Columns c(*st);
  AttemptThreadAndService out{c.text(0), c.text(1)};
  return c.done(std::move(out));
}

DbResult<RetryTurnFacts> load_retry_turn_facts(Db& db, const std::string& turn_id,
                                               const std::string& thread_id) {
  auto st = first_row(db,
                      "SELECT t.thread_id, t.role, t.sync_state, t.created_at, t.attempt_id, "
                      "th.service, th.remote_thread_id "
                      "FROM turns t "
                      "JOIN threads th ON th.id = t.thread_id "
                      "WHERE t.id = ?1 AND t.thread_id = ?2",
                      turn_id, thread_id);
  if (!st) return st.error();
  Columns c(*st);
  RetryTurnFacts f;
  f.thread_id = c.text(0);
  f.role = c.text(1);
  f.sync_state = c.text(2);
  f.created_at = c.int64(3);
  f.attempt_id = c.opt_text(4);
  f.service = c.text(5);
  f.remote_thread_id = c.text(6);
  return c.done(std::move(f));
}

DbResult<std::int64_t> count_failed_attempt(Db& db, const std::string& attempt_id) {
  return count(db, "SELECT COUNT(*) FROM send_attempts WHERE id = ?1 AND status = 'failed'",
               attempt_id);
}

constexpr std::string_view kSendsOnTheirWay =
    "SELECT COUNT(*) FROM send_attempts WHERE thread_id = ?1 AND updated_at > ?2 "
    "AND status IN ('sending', 'accepted', 'streaming')";

DbResult<std::int64_t> count_sends_on_their_way(Db& db, const std::string& thread_id,
                                                std::int64_t updated_after) {
  return count(db, kSendsOnTheirWay, thread_id, updated_after);
}

DbResult<std::int64_t> count_newer_turns(Db& db, const std::string& thread_id,
                                         std::int64_t created_at) {
  return count(db,
               "SELECT COUNT(*) FROM turns WHERE thread_id = ?1 AND created_at > ?2 "
               "AND sync_state != 'retry_superseded'",
               thread_id, created_at);
}

DbResult<TurnToSupersede> load_turn_to_supersede(Db& db, const std::string& original_turn_id) {
  auto st = first_row(db, "SELECT thread_id, role, sync_state, attempt_id FROM turns WHERE id = ?1",
                      original_turn_id);
  if (!st) return st.error();
  Columns c(*st);
  TurnToSupersede t;
  t.thread_id = c.text(0);
  t.role = c.text(1);
  t.sync_state = c.text(2);
  t.attempt_id = c.opt_text(3);
  return c.done(std::move(t));
}

DbResult<ReplacementTurn> load_replacement_turn(Db& db, const std::string& replacement_turn_id) {
  auto st = first_row(db, "SELECT thread_id, role, attempt_id FROM turns WHERE id = ?1",
                      replacement_turn_id);
  if (!st) return st.error();
  Columns c(*st);
  ReplacementTurn t;
  t.thread_id = c.text(0);
  t.role = c.text(1);
  t.attempt_id = c.opt_text(2);
  return c.done(std::move(t));
}

std::string attempt_reply_member(std::string_view attempt_id) {
  // The id exactly as the compact JSON writer puts it between quotes.
  return "\"attemptId\":" + dump_compact(Json(std::string(attempt_id)));
}

std::string attempt_reply_pattern(std::string_view attempt_id) {
  std::string member = attempt_reply_member(attempt_id);
  std::string out = "%";
  for (char c : member) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "%";
  return out;
}

DbResult<std::optional<TurnRecord>> find_attempt_reply_turn(Db& db, const std::string& thread_id,
                                                           std::string_view attempt_id) {
  auto st = first_row(db,
                      "SELECT id, thread_id, role, content_rendered_html, content_raw_json, "
                      "artifact_type, artifact_source, created_at, has_images, has_artifacts "
                      "FROM turns "
                      "WHERE thread_id = ?1 "
                      "AND role = 'assistant' "
                      "AND content_raw_json LIKE ?2 ESCAPE '\\' "
                      // LIKE ignores letter case; the member must name exactly this id.
                      "AND instr(content_raw_json, ?3) > 0 "
                      "ORDER BY created_at DESC "
                      "LIMIT 1",
                      thread_id, attempt_reply_pattern(attempt_id), attempt_reply_member(attempt_id));
  if (!st) {
    if (st.error().kind == DbError::Kind::NoRows) return std::optional<TurnRecord>();
    return st.error();
  }
  Columns c(*st);
  TurnRecord r;
  r.id = c.text(0);
  r.thread_id = c.text(1);
  r.role = c.text(2);
  r.content_rendered_html = c.opt_text(3);
  r.content_raw_json = c.opt_text(4);
  r.artifact_type = c.opt_text(5);
  r.artifact_source = c.opt_text(6);
  r.created_at = c.int64(7);
  r.has_images = c.int64(8);
  r.has_artifacts = c.int64(9);
  if (c.error()) return *c.error();
  return std::optional<TurnRecord>(std::move(r));
}

}  // namespace orv

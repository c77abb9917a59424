/*
 * Reads facts about send attempts and the turns and threads around them, one SQL statement per
 * lookup, on a database handle the caller passes in; nothing is kept between calls. Single rows
 * come through first_row, and wider ones are read into a struct through Columns, whose done gives
 * the final result. Three lookups answer a missing row with an empty optional, while the struct
 * loaders pass the NoRows error on. The counts go through single_int64, so no match is simply 0.
 */
#include "bridge/attempt_queries.hpp"

#include "core/json.hpp"
#include "core/rows.hpp"
#include "core/turn_rows.hpp"

namespace orv {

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
  // The row exists here, so a status that cannot be read is an error and not the empty optional of
  // an unknown id.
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
  // The reads above are not checked one by one; done settles the result for the whole row.
  return c.done(std::move(out));
}

DbResult<RetryTurnFacts> load_retry_turn_facts(Db& db, const std::string& turn_id,
                                               const std::string& thread_id) {
  // Both ids must match, so a turn asked for under the wrong thread is NoRows. The inner join
  // gives the same outcome when the thread row is missing.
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

DbResult<UnsentTurnFacts> load_unsent_turn_facts(Db& db, const std::string& turn_id,
                                                 const std::string& thread_id) {
  // The left joins keep the turn even without a thread or a matching attempt: the remote thread id
  // then becomes an empty string, status and last_error are null, and the clicked column is 0. An
  // attempt that belongs to another thread counts as none.
  auto st = first_row(db,
                      "SELECT t.role, t.sync_state, COALESCE(th.remote_thread_id, ''), a.status, "
                      "a.last_error, a.clicked_at IS NOT NULL, "
                      "a.local_assistant_turn_id IS NOT NULL OR EXISTS (SELECT 1 FROM turns n "
                      "  WHERE n.thread_id = t.thread_id AND n.role = 'assistant' "
                      "  AND n.created_at > t.created_at) "
                      "FROM turns t LEFT JOIN threads th ON th.id = t.thread_id "
                      "LEFT JOIN send_attempts a ON a.id = t.attempt_id AND a.thread_id = t.thread_id "
                      "WHERE t.id = ?1 AND t.thread_id = ?2",
                      turn_id, thread_id);
  if (!st) return st.error();
  Columns c(*st);
  UnsentTurnFacts f;
  f.role = c.text(0);
  f.sync_state = c.text(1);
  f.remote_thread_id = c.text(2);
  f.status = c.opt_text(3);
  f.last_error = c.opt_text(4);
  f.clicked = c.flag(5);
  // True when the attempt has an assistant turn recorded or the thread holds a later one. For a
  // turn created at 100, an assistant turn at 150 counts, one at 100 does not.
  f.answered = c.flag(6);
  return c.done(std::move(f));
}

DbResult<std::int64_t> count_failed_attempt(Db& db, const std::string& attempt_id) {
  return single_int64(db, "SELECT COUNT(*) FROM send_attempts WHERE id = ?1 AND status = 'failed'",
               attempt_id);
}

// The time bound is strict: with ?2 at 500, an attempt updated at 500 is left out and one at 501
// is counted.
constexpr std::string_view kSendsOnTheirWay =
    "SELECT COUNT(*) FROM send_attempts WHERE service = ?1 AND updated_at > ?2 "
    "AND status IN ('sending', 'accepted', 'streaming')";

DbResult<std::int64_t> count_sends_on_their_way(Db& db, std::string_view service,
                                                std::int64_t updated_after) {
  return single_int64(db, kSendsOnTheirWay, std::string(service), updated_after);
}

DbResult<std::int64_t> count_newer_turns(Db& db, const std::string& thread_id,
                                         std::int64_t created_at) {
  // With created_at 100 and turns at 100, 120 and 130, the last being retry_superseded, the count
  // is 1.
  return single_int64(db,
               "SELECT COUNT(*) FROM turns WHERE thread_id = ?1 AND created_at > ?2 "
               "AND sync_state != 'retry_superseded'",
               thread_id, created_at);
}

namespace {

// A turn's thread, role and attempt (columns 0 to 2), then what `more` reads of the columns after.
template <class T, class More>
DbResult<T> load_turn_facts(Db& db, std::string_view sql, const std::string& turn_id, More more) {
  auto st = first_row(db, sql, turn_id);
  if (!st) return st.error();
  Columns c(*st);
  T t;
  t.thread_id = c.text(0);
  t.role = c.text(1);
  t.attempt_id = c.opt_text(2);
  // Runs before done so that the extra reads fall under the same final check as the shared ones.
  more(c, t);
  return c.done(std::move(t));
}

}  // namespace

DbResult<TurnToSupersede> load_turn_to_supersede(Db& db, const std::string& original_turn_id) {
  // Index 3 in the lambda depends on sync_state staying fourth in the SELECT, after the three
  // shared columns.
  return load_turn_facts<TurnToSupersede>(
      db, "SELECT thread_id, role, attempt_id, sync_state FROM turns WHERE id = ?1", original_turn_id,
      [](Columns& c, TurnToSupersede& t) { t.sync_state = c.text(3); });
}

DbResult<ReplacementTurn> load_replacement_turn(Db& db, const std::string& replacement_turn_id) {
  return load_turn_facts<ReplacementTurn>(db, "SELECT thread_id, role, attempt_id FROM turns WHERE id = ?1",
                                          replacement_turn_id, [](Columns&, ReplacementTurn&) {});
}

std::string attempt_reply_member(std::string_view attempt_id) {
  // The id exactly as the compact JSON writer puts it between quotes.
  return "\"attemptId\":" + dump_compact(Json(std::string(attempt_id)));
}

std::string attempt_reply_pattern(std::string_view attempt_id) {
  return like_contains_pattern(attempt_reply_member(attempt_id));
}

DbResult<std::optional<TurnRecord>> find_attempt_reply_turn(Db& db, const std::string& thread_id,
                                                           std::string_view attempt_id) {
  // If several assistant turns carry the id, the newest by created_at is returned. For the id ab,
  // a stored "AB" passes LIKE, but instr finds nothing and the row is dropped.
  auto st = first_row(db,
                      std::string("SELECT ") + kTurnRecordColumns +
                          " FROM turns "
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
  auto turn = turn_from_row(*st);
  if (!turn) return turn.error();
  return std::optional<TurnRecord>(std::move(*turn));
}

}  // namespace orv

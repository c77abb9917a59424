/*
 * Moves a send attempt's row through its statuses and decides which page reports may still touch
 * it. A page's word is mapped to a status and handed to apply_attempt_status, whose UPDATE keeps
 * or replaces the stored status by reading the row it writes. The check functions read the same
 * row and write nothing; they answer with a refusal text or let the report pass. The click has to
 * be noted before the message id, because note_sent_message writes only to a row whose clicked_at
 * is set. Database errors go back to the caller, and no function here opens a transaction.
 */
#include "bridge/attempts.hpp"

#include "bridge/attempt_queries.hpp"

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace orv {

// These words are what the status column stores, and the SQL below compares against them as
// literals. Changing one here without the statements would silently switch off their guards.
std::string_view status_text(SendAttemptStatus status) {
  switch (status) {
    case SendAttemptStatus::local_pending: return "local_pending";
    case SendAttemptStatus::sending: return "sending";
    case SendAttemptStatus::accepted: return "accepted";
    case SendAttemptStatus::streaming: return "streaming";
    case SendAttemptStatus::local_final_pending_confirmation: return "local_final_pending_confirmation";
    case SendAttemptStatus::confirmed: return "confirmed";
    case SendAttemptStatus::failed: return "failed";
    case SendAttemptStatus::abandoned: return "abandoned";
    case SendAttemptStatus::superseded: return "superseded";
    case SendAttemptStatus::stopped: return "stopped";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

std::string_view sync_state_text(TurnSyncState state) {
  switch (state) {
    case TurnSyncState::provider_pending: return "provider_pending";
    case TurnSyncState::provider_abandoned: return "provider_abandoned";
    case TurnSyncState::provider_confirmed: return "provider_confirmed";
    case TurnSyncState::provider_imported: return "provider_imported";
    case TurnSyncState::retry_superseded: return "retry_superseded";
  }
  return "";
}

// Inverts status_text by trying each entry of kAllSendAttemptStatuses, so an enumerator left out
// of that array could be written but not read back. An unknown or empty text gives none.
std::optional<SendAttemptStatus> parse_send_attempt_status(std::string_view text) {
  for (SendAttemptStatus s : kAllSendAttemptStatuses) {
    if (status_text(s) == text) return s;
  }
  return std::nullopt;
}

// Many words fold into few statuses: "navigating" and "sent" both become sending, so a page
// walking through its steps keeps rewriting the same status. The four failure words all become
// failed; which one it was is not kept in the status.
std::optional<SendAttemptStatus> attempt_status_for_word(std::string_view word) {
  for (std::string_view w : {"sent", "started", "waiting", "attaching", "navigating", "recovering",
                             "prompt_ready", "thread_loading", "composer_found"}) {
    if (word == w) return SendAttemptStatus::sending;
  }
  if (word == "accepted") return SendAttemptStatus::accepted;
  if (word == "streaming") return SendAttemptStatus::streaming;
  if (word == "done" || word == "stream_final") {
    return SendAttemptStatus::local_final_pending_confirmation;
  }
  if (is_failure_word(word)) return SendAttemptStatus::failed;
  return std::nullopt;
}

bool is_failure_word(std::string_view word) {
  return word == "failed" || word == "needs_login" || word == "stalled_before_accept" ||
         word == "stalled_after_accept";
}

// Insert and restart share one statement, so two callers starting the same id cannot collide on
// it. Example: a row in streaming that is upserted with sending stays streaming, yet its
// updated_at moves and its last_error is cleared; a failed row upserted with sending becomes
// sending. Stopped and superseded are not in the kept list, so a restart replaces them too, unlike
// apply_attempt_status.
Status upsert_send_attempt(Db& db, const std::string& attempt_id, const std::string& thread_id,
                           const std::string& service,
                           const std::optional<std::string>& remote_thread_id,
                           const std::optional<std::string>& local_user_turn_id,
                           SendAttemptStatus status) {
  auto now = now_ms();
  if (!now) return fail(now.error());
  // An empty optional bound as ?8, which writes NULL to last_error on both the insert and the
  // update path.
  const std::optional<std::string> no_error;
  auto r = db.run(
      "INSERT INTO send_attempts (id, thread_id, service, remote_thread_id, local_user_turn_id, "
      "local_assistant_turn_id, status, created_at, updated_at, last_error) "
      "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?7, ?8) "
      "ON CONFLICT(id) DO UPDATE SET "
      "remote_thread_id = COALESCE(excluded.remote_thread_id, send_attempts.remote_thread_id), "
      "local_user_turn_id = COALESCE(excluded.local_user_turn_id, send_attempts.local_user_turn_id), "
      "status = CASE WHEN send_attempts.status IN ('accepted', 'streaming', "
      "'local_final_pending_confirmation', 'confirmed') AND excluded.status IN ('local_pending', "
      "'sending') THEN send_attempts.status ELSE excluded.status END, "
      "updated_at = excluded.updated_at, "
      "last_error = excluded.last_error",
      attempt_id, thread_id, service, remote_thread_id, local_user_turn_id,
      std::string(status_text(status)), *now, no_error);
  if (!r) return db_fail(r.error());
  return ok_status();
}

// Example: sending with failed becomes failed and takes the new error; accepted with failed stays
// accepted and keeps its old error; failed with accepted becomes accepted, as no guard holds a
// failed row. Because updated_at moves even when the status is kept, a repeated word still counts
// as recent activity for queries that filter on it.
Status apply_attempt_status(Db& db, const std::string& attempt_id, SendAttemptStatus mapped,
                            std::int64_t now, const std::optional<std::string>& last_error) {
  // SET expressions read the row as it was before the update.
  auto moved = db.run(
      "UPDATE send_attempts SET "
      "status = CASE "
      "WHEN status IN ('local_final_pending_confirmation', 'confirmed', 'superseded', 'stopped') "
      "THEN status "
      "WHEN status = 'streaming' AND ?2 IN ('sending', 'accepted') THEN status "
      "WHEN status = 'accepted' AND ?2 = 'sending' THEN status "
      "WHEN status IN ('accepted', 'streaming') AND ?2 = 'failed' THEN status "
      "ELSE ?2 END, "
      "updated_at = ?3, "
      "last_error = CASE WHEN status IN ('accepted', 'streaming') AND ?2 = 'failed' "
      "THEN last_error ELSE ?4 END "
      "WHERE id = ?1",
      attempt_id, std::string(status_text(mapped)), now, last_error);
  if (!moved) return db_fail(moved.error());
  // Only a failure can release the user turn, so other moves end after one statement.
  if (mapped != SendAttemptStatus::failed) return ok_status();
  // A second statement: it sees the status the guard left, so an attempt kept in accepted or
  // streaming never offers its message for retry.
  auto abandoned = db.run(
      "UPDATE turns SET sync_state = 'provider_abandoned' "
      "WHERE attempt_id = ?1 AND role = 'user' AND sync_state = 'provider_pending' "
      "AND EXISTS (SELECT 1 FROM send_attempts "
      "WHERE send_attempts.id = ?1 AND send_attempts.status = 'failed')",
      attempt_id);
  if (!abandoned) return db_fail(abandoned.error());
  return ok_status();
}

Status apply_bridge_status(Db& db, const std::string& attempt_id, std::string_view word,
                           const std::optional<std::string>& last_error) {
  auto mapped = attempt_status_for_word(word);
  // The clock is read after this test, so a word without a status cannot fail on it.
  if (!mapped) return ok_status();
  auto now = now_ms();
  if (!now) return fail(now.error());
  return apply_attempt_status(db, attempt_id, *mapped, *now, last_error);
}

Status apply_bridge_status_to_attempt(const std::filesystem::path& database_path,
                                      const std::string& attempt_id, std::string_view word,
                                      const std::optional<std::string>& last_error) {
  auto db = open_store(database_path);
  if (!db) return db_fail(db.error());
  return apply_bridge_status(*db, attempt_id, word, last_error);
}

// A failed attempt whose reply arrives late therefore leaves failed and loses its error.
// Superseded is not held back here either; check_attempt_may_act is what refuses such a send.
Status record_send_attempt_reply(Db& db, const std::string& attempt_id,
                                 const std::string& assistant_turn_id, SendAttemptStatus status) {
  auto now = now_ms();
  if (!now) return fail(now.error());
  auto r = db.run(
      "UPDATE send_attempts SET local_assistant_turn_id = ?2, "
      "status = CASE WHEN status = 'stopped' THEN status ELSE ?3 END, updated_at = ?4, "
      "last_error = NULL WHERE id = ?1",
      attempt_id, assistant_turn_id, std::string(status_text(status)), *now);
  if (!r) return db_fail(r.error());
  return ok_status();
}

// The order of the tests is the rule: a deleted thread and a superseded attempt are refused before
// the final-reply exit, while stopped and finished are tested after it.
Status check_attempt_may_act(Db& db, const std::string& attempt_id, AttemptAct act) {
  auto stored = load_attempt_status(db, attempt_id);
  if (!stored) return db_fail(stored.error());
  // Has to precede the join below, which would count a missing attempt as one whose thread was
  // deleted.
  if (!*stored) return ok_status();
  // The local copy was deleted while the send ran: nothing of it may be stored again.
  auto kept = single_int64(db,
                           "SELECT EXISTS (SELECT 1 FROM send_attempts a JOIN threads t ON t.id = a.thread_id "
                           "WHERE a.id = ?1)",
                           attempt_id);
  if (!kept) return db_fail(kept.error());
  if (*kept == 0) return fail("This send's thread was deleted; nothing more is stored for it.");
  const std::string& status = **stored;
  if (status == "superseded") {
    return fail("This send was replaced by a retry; nothing more is stored for it.");
  }
  // A stopped send can still deliver the reply the provider kept, and a finished one can be
  // finished again.
  if (act == AttemptAct::final_reply) return ok_status();
  // Later progress and partial replies pass for a failed attempt: they show the provider took the
  // message after all.
  if (status == "failed" && act == AttemptAct::progress_before_accept) {
    return fail("This send has failed; its page can no longer report progress for it.");
  }
  if (status == "stopped") return fail("This send was stopped; its page can no longer report for it.");
  if (status == "local_final_pending_confirmation") {
    return fail("This send has finished; its page can no longer report for it.");
  }
  return ok_status();
}

Status check_conversation_of_send(Db& db, const std::string& attempt_id, const std::string& thread_id,
                                  const std::optional<std::string>& remote_thread_id) {
  // A report that names no conversation has nothing to contradict, so it passes without a query.
  if (!remote_thread_id) return ok_status();
  const std::string remote = trim_unicode(*remote_thread_id);
  if (!is_provider_conversation(remote)) return ok_status();
  // Four counts are added, and any one above zero refuses. Example: the thread holds A and the
  // report names B. If the send's row also names A, the first count is 1; if it names B, the first
  // is 0 and the NOT EXISTS clears the second. The last two look for B on another thread of the
  // same service, in its current id and in its earlier chain. Empty and placeholder ids stored on
  // the attempt or thread conflict with nothing.
  auto conflicts = single_int64(
      db,
      "SELECT (SELECT COUNT(*) FROM send_attempts a WHERE a.id = ?1 AND COALESCE(a.remote_thread_id, '') <> '' "
      "AND NOT " + placeholder_remote_sql("a.remote_thread_id") + " AND a.remote_thread_id <> ?3) "
      "+ (SELECT COUNT(*) FROM threads t WHERE t.id = ?2 AND COALESCE(t.remote_thread_id, '') <> '' "
      "AND NOT " + placeholder_remote_sql("t.remote_thread_id") + " AND t.remote_thread_id <> ?3 "
      "AND NOT EXISTS (SELECT 1 FROM send_attempts a WHERE a.id = ?1 AND a.remote_thread_id = ?3)) "
      "+ (SELECT COUNT(*) FROM threads o JOIN threads t ON t.id = ?2 "
      "WHERE o.id <> ?2 AND o.service = t.service AND o.remote_thread_id = ?3) "
      "+ (SELECT COUNT(*) FROM thread_remote_chain c JOIN threads t ON t.id = ?2 "
      "WHERE c.thread_id <> ?2 AND c.service = t.service AND c.remote_thread_id = ?3)",
      attempt_id, thread_id, remote);
  if (!conflicts) return db_fail(conflicts.error());
  if (*conflicts > 0) return fail(kNotTheSendsConversationText);
  return ok_status();
}

// The CASE reads the status from before the update, so it can still tell sending from accepted
// although the same statement sets stopped. A row that was accepted, or not clicked, ends with a
// null last_error.
Status mark_send_attempt_stopped(Db& db, const std::string& attempt_id, const std::string& service,
                                 std::int64_t now) {
  // Pressed and not yet taken: the stop leaves it for the next sync to settle.
  auto r = db.run(
      "UPDATE send_attempts SET status = 'stopped', updated_at = ?3, "
      "last_error = CASE WHEN clicked_at IS NOT NULL AND status IN ('local_pending', 'sending') "
      "THEN ?4 ELSE NULL END "
      "WHERE id = ?1 AND service = ?2 AND status IN ('local_pending', 'sending', 'accepted', "
      "'streaming')",
      attempt_id, service, now, std::string(kStoppedMayHaveGoneOutText));
  if (!r) return db_fail(r.error());
  return ok_status();
}

// COALESCE makes a second call harmless: the first time stays, the row still matches, and the
// answer is true again.
Result<bool> note_send_click(Db& db, const std::string& attempt_id, std::int64_t now) {
  auto r = db.run(
      "UPDATE send_attempts SET clicked_at = COALESCE(clicked_at, ?2) "
      "WHERE id = ?1 AND status IN ('local_pending', 'sending', 'accepted', 'streaming')",
      attempt_id, now);
  if (!r) return db_fail(r.error());
  // Counts the rows the UPDATE above matched, so no other statement may run on this connection in
  // between.
  return db.changes() > 0;
}

// Runs in three steps: look for the id on another attempt, store it if none is kept, then compare
// what is kept. With m1 stored, a call with m1 succeeds and a call with m2 leaves m1 in place and
// is refused.
Status note_sent_message(Db& db, const std::string& attempt_id, const std::string& message_id) {
  if (blank(message_id)) return fail("messageId is blank");
  auto theirs = single_int64(db,
                             "SELECT COUNT(*) FROM send_attempts WHERE sent_message_id = ?2 AND id != ?1",
                             attempt_id, message_id);
  if (!theirs) return db_fail(theirs.error());
  if (*theirs > 0) return fail("That message belongs to another send; nothing was noted.");
  auto r = db.run("UPDATE send_attempts SET sent_message_id = COALESCE(sent_message_id, ?2) "
                  "WHERE id = ?1 AND clicked_at IS NOT NULL",
                  attempt_id, message_id);
  if (!r) return db_fail(r.error());
  // Reads back after the COALESCE, so a differing id means an earlier one won. A row that was not
  // clicked and holds NULL is not counted, because NULL != ?2 is not true in SQL.
  auto kept = single_int64(db, "SELECT COUNT(*) FROM send_attempts WHERE id = ?1 AND sent_message_id != ?2",
                           attempt_id, message_id);
  if (!kept) return db_fail(kept.error());
  if (*kept > 0) return fail("This send already went out as another message; nothing was noted.");
  return ok_status();
}

Status note_streamed_reply(Db& db, const std::string& attempt_id) {
  // The stored service decides, not the page's word for it.
  auto row = load_attempt_thread_and_service(db, attempt_id);
  if (!row) {
    // Only the missing row is forgiven; any other database error still fails the call.
    if (row.error().kind == DbError::Kind::NoRows) return ok_status();
    return db_fail(row.error());
  }
  if (row->service != "claude") return ok_status();
  auto now = now_ms();
  if (!now) return fail(now.error());
  // Each call repeats the move: a sending row becomes streaming once, and later calls just refresh
  // updated_at and clear last_error. A finished, stopped or superseded row keeps its status.
  return apply_attempt_status(db, attempt_id, SendAttemptStatus::streaming, *now, std::nullopt);
}

}  // namespace orv

/*
 * Decides which failed user turns may be sent again, and retires or deletes them afterwards. A
 * retry passes validate_retry_turn and, once its replacement is stored, supersede_retry_turn;
 * withdraw_unsent_turn is the other way out and removes the turn. These functions work through the
 * turn's sync_state and its attempt's status in the database. The reservations are separate, held
 * in memory behind a mutex, and no database function here touches them, so the caller has to take
 * and release them around a retry.
 */
#include "bridge/retry.hpp"

#include "bridge/attempt_queries.hpp"
#include "bridge/user_turn.hpp"
#include "bridge/watchdog.hpp"
#include <algorithm>

#include "core/local_store.hpp"
#include "core/schema.hpp"
#include "core/rows.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace orv {

namespace {

// Statuses of a send that the provider took (or the user stopped): its message is not to be
// sent again, whatever a time-out marked on its turn before.
constexpr const char* kAttemptWentOn =
    "('accepted', 'streaming', 'local_final_pending_confirmation', 'confirmed', 'stopped')";

}  // namespace

// Only a user turn that no assistant turn came after can have failed, so the search starts at
// the thread's newest assistant turn instead of reading every turn of a long thread.
const std::string kFailedTurnIdsQuery =
    "SELECT t.id FROM turns t "
    "WHERE t.thread_id = ?1 AND t.role = 'user' "
    "AND t.created_at >= COALESCE((SELECT n.created_at FROM turns n WHERE n.thread_id = ?1 "
    "    AND n.role = 'assistant' ORDER BY n.created_at DESC LIMIT 1), -9223372036854775807 - 1) "
    "AND (t.sync_state = 'provider_abandoned' "
    "     OR (t.sync_state = 'provider_pending' AND EXISTS ("
    "         SELECT 1 FROM send_attempts a WHERE a.id = t.attempt_id AND a.status = 'failed'))) "
    "AND NOT EXISTS (SELECT 1 FROM send_attempts g WHERE g.id = t.attempt_id "
    "                AND g.status IN " + std::string(kAttemptWentOn) + ") "
    "AND NOT EXISTS (SELECT 1 FROM turns n WHERE n.thread_id = t.thread_id "
    "                AND n.role = 'assistant' AND n.created_at > t.created_at)";

namespace {

// A message the end of Orvanel kept from going out stays offered whatever came into the thread
// after it: nothing else tells the user it never reached the provider.
const std::string kFailedAtStartQuery =
    "SELECT t.id FROM send_attempts a JOIN turns t ON t.id = a.local_user_turn_id "
    "WHERE a.thread_id = ?1 AND a.status = 'failed' AND a.last_error = ?2 "
    "AND t.thread_id = ?1 AND t.role = 'user' AND t.sync_state = 'provider_abandoned' "
    "ORDER BY t.created_at";

// Runs one id query and appends what it yields. The text is bound only when given, because
// kFailedTurnIdsQuery has no second parameter and binding one would fail. Rows are collected
// before the list is touched, so a failed read leaves ids as it was.
Status add_listed_ids(Db& db, const std::string& sql, const std::string& thread_id,
                      std::optional<std::string> text, std::vector<std::string>& ids) {
  auto st = db.prepare(sql);
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  if (text) {
    if (auto b = st->bind(2, *text); !b) return db_fail(b.error());
  }
  auto listed = collect_rows<std::string>(*st, [](const Stmt& row) { return row.text(0); });
  if (!listed) return db_fail(listed.error());
  for (auto& id : *listed) {
    // One turn can match both queries, for example an abandoned last message whose attempt failed
    // with one of the start texts. With a and b listed, a query yielding b and c leaves a, b, c.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ok_status();
}

}  // namespace

// Runs the general query first, then kFailedAtStartQuery once for each text. A message created at
// 100 with an assistant turn at 200 is dropped by the first query, yet added by the second if its
// attempt failed with one of those texts. Such ids are appended at the end, so the whole list is
// not in order of creation.
Result<std::vector<std::string>> list_failed_turn_ids(const ReadStore& store,
                                                      const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  std::vector<std::string> ids;
  if (auto r = add_listed_ids(*db, kFailedTurnIdsQuery, thread_id, std::nullopt, ids); !r) return fail(r.error());
  for (const char* text : {kSendNeverWentOutText, kSendNotArrivedText}) {
    if (auto r = add_listed_ids(*db, kFailedAtStartQuery, thread_id, std::string(text), ids); !r) {
      return fail(r.error());
    }
  }
  return ids;
}

Result<RetryTurnRecord> validate_retry_turn(const std::filesystem::path& database_path,
                                            const std::string& thread_id,
                                            const std::string& turn_id) {
  auto db = open_store(database_path);
  if (!db) return db_fail(db.error());
  if (blank(thread_id) || blank(turn_id)) return fail(kRetryIdsRequired);

  auto facts = load_retry_turn_facts(*db, turn_id, thread_id);
  if (!facts) {
    if (facts.error().kind == DbError::Kind::NoRows) return fail(kRetryTurnGone);
    return db_fail(facts.error());
  }

  bool attempt_failed = false;
  // The attempt is consulted only for a pending turn; one already marked abandoned needs no failed
  // attempt to pass.
  if (facts->sync_state == "provider_pending" && facts->attempt_id) {
    auto n = count_failed_attempt(*db, *facts->attempt_id);
    attempt_failed = n && *n > 0;  // an error counts as not failed
  }

  if (facts->role != "user") return fail(kRetryNotRetryable);
  // An abandoned mark can be older than the attempt's last move: a turn given up on whose attempt
  // later became 'accepted' is refused here. This stands before the update below, so a turn whose
  // send went on is never marked abandoned by it.
  if (facts->attempt_id) {
    auto n = single_int64(*db, "SELECT COUNT(*) FROM send_attempts WHERE id = ?1 AND status IN " +
                                   std::string(kAttemptWentOn),
                          *facts->attempt_id);
    if (!n) return db_fail(n.error());
    if (*n > 0) return fail(kRetryNotRetryable);
  }
  if (facts->sync_state != "provider_abandoned") {
    if (!attempt_failed) return fail(kRetryNotRetryable);
    // Kept whatever the checks below decide: the send is known to have failed.
    if (auto u = db->run("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = ?1", turn_id);
        !u) {
      return db_fail(u.error());
    }
  }

  auto newer = count_newer_turns(*db, facts->thread_id, facts->created_at);
  if (!newer) return db_fail(newer.error());
  // Stricter than the listing: a turn offered in spite of later messages can still be refused
  // here.
  if (*newer > 0) return fail(kRetryStale);

  // A failed send in a thread without a provider conversation ends here; withdraw_unsent_turn is
  // the way out for it.
  if (!is_provider_conversation(facts->remote_thread_id)) return fail(kRetryUnbound);

  return RetryTurnRecord{facts->thread_id, turn_id, facts->service, facts->remote_thread_id,
                         facts->attempt_id};
}

// The replacement has to be stored before this is called, since it is loaded here. A second call
// for the same original is refused, because its state is then 'retry_superseded' and no longer
// 'provider_abandoned'.
Status supersede_retry_turn(const std::filesystem::path& database_path,
                            const std::string& original_turn_id,
                            const std::string& replacement_turn_id,
                            const std::function<Result<std::int64_t>()>& clock) {
  auto db = open_store(database_path);
  if (!db) return db_fail(db.error());
  if (blank(original_turn_id) || blank(replacement_turn_id)) return fail(kSupersedeIdsRequired);

  // Rolled back when dropped before the commit: every early return below undoes the writes.
  auto tx = Transaction::begin(*db);
  if (!tx) return db_fail(tx.error());

  auto original = load_turn_to_supersede(*db, original_turn_id);
  if (!original) {
    if (original.error().kind == DbError::Kind::NoRows) return fail(kSupersedeOriginalMissing);
    return db_fail(original.error());
  }
  auto replacement = load_replacement_turn(*db, replacement_turn_id);
  if (!replacement) {
    if (replacement.error().kind == DbError::Kind::NoRows) return fail(kSupersedeReplacementMissing);
    return db_fail(replacement.error());
  }

  // The replacement must carry an attempt id, so a turn that belongs to no send cannot retire the
  // original.
  bool valid = original->thread_id == replacement->thread_id && original->role == "user" &&
               replacement->role == "user" && original->sync_state == "provider_abandoned" &&
               replacement->attempt_id && !replacement->attempt_id->empty();
  if (!valid) return fail(kSupersedeInvalid);

  // The state is written both to the column and into the raw JSON, so the two agree. COALESCE
  // matters because json_set on NULL gives NULL: without it, a turn with no raw JSON would lose
  // both marks.
  if (auto u = db->run(
          "UPDATE turns SET sync_state = 'retry_superseded', "
          "content_raw_json = json_set(COALESCE(content_raw_json, '{}'), "
          "'$.syncState', 'retry_superseded', '$.retryReplacedBy', ?2) "
          "WHERE id = ?1",
          original_turn_id, replacement_turn_id);
      !u) {
    return db_fail(u.error());
  }

  if (original->attempt_id && !blank(*original->attempt_id)) {
    // The clock is read only when there is an old attempt to stamp, so a failing clock does not
    // stop a turn without one.
    auto now = clock();
    if (!now) return std::move(now).take_error();
    // An attempt in another status matches no row; that is not an error, and the turn is still
    // retired.
    if (auto u = db->run(
            "UPDATE send_attempts SET status = 'superseded', updated_at = ?2 "
            "WHERE id = ?1 AND status IN ('failed', 'abandoned')",
            *original->attempt_id, *now);
        !u) {
      return db_fail(u.error());
    }
  }

  if (auto c = tx->commit(); !c) return db_fail(c.error());
  return ok_status();
}

// The checks and the delete share one transaction, so the turn is removed on the same facts it was
// judged by.
Status withdraw_unsent_turn(const std::filesystem::path& database_path, const std::string& thread_id,
                            const std::string& turn_id) {
  auto db = open_store(database_path);
  if (!db) return db_fail(db.error());
  if (blank(thread_id) || blank(turn_id)) return fail(kRetryIdsRequired);
  auto tx = Transaction::begin(*db);
  if (!tx) return db_fail(tx.error());
  auto facts = load_unsent_turn_facts(*db, turn_id, thread_id);
  if (!facts) {
    if (facts.error().kind == DbError::Kind::NoRows) return fail(kWithdrawTurnGone);
    return db_fail(facts.error());
  }
  // Pending and abandoned turns are treated alike; what decides is whether the send failed or was
  // stopped.
  bool pending = facts->sync_state == "provider_pending" || facts->sync_state == "provider_abandoned";
  bool failed = facts->status == "failed";
  bool stopped = facts->status == "stopped";
  if (facts->role != "user" || !pending || !(failed || stopped)) return fail(kWithdrawNotEnded);
  // The completion deadline fails a send the provider had accepted. One the provider's own
  // copy showed never arrived is given back, clicked or not.
  const bool not_arrived = failed && facts->last_error == kSendNotArrivedText;
  // A click, a stored reply or a stall after acceptance each keep the turn. A send that failed
  // with kSendNotArrivedText passes even when clicked, while a stopped one that was clicked is
  // refused.
  if (!not_arrived && (facts->clicked || facts->answered || facts->last_error == kStalledAfterAcceptMessage)) {
    return fail(kWithdrawMayHaveGoneOut);
  }
  // Only a failed send is kept for Retry. A stopped one passes, since validate_retry_turn refuses
  // 'stopped' and the message would otherwise have no way back.
  if (failed && !not_arrived && is_provider_conversation(facts->remote_thread_id)) return fail(kWithdrawKeptForRetry);
  // Has to run while the turn is still stored, and inside the transaction, so a failed delete also
  // undoes the restored time.
  if (auto t = restore_thread_time_before_withdraw(*db, thread_id, turn_id); !t) return db_fail(t.error());
  if (auto d = db->run("DELETE FROM turns WHERE id = ?1 AND thread_id = ?2", turn_id, thread_id); !d) {
    return db_fail(d.error());
  }
  if (auto c = tx->commit(); !c) return db_fail(c.error());
  return ok_status();
}

// Lookup and write happen under one lock, so of two simultaneous retries only one gets the turn.
// Reserved at 1000, it is refused up to 120999 and free again at 121000. A time before the stored
// one counts as expired, so a clock set back cannot block the turn for longer. An expired entry
// stays in the map until it is overwritten or released.
Status reserve_retry_turn(RetryReservations& reservations, const std::string& turn_id,
                          std::int64_t now) {
  std::lock_guard lock(reservations.mu);
  auto it = reservations.reserved_at.find(turn_id);
  if (it != reservations.reserved_at.end() && now - it->second < kRetryReservationMs &&
      now >= it->second) {
    return fail(kRetryRunning);
  }
  reservations.reserved_at[turn_id] = now;
  return ok_status();
}

// Uses the same window test as reserve_retry_turn, and the two have to change together. It only
// looks: a false answer does not hold the turn, so a retry still has to reserve it.
bool retry_turn_reserved(RetryReservations& reservations, const std::string& turn_id,
                         std::int64_t now) {
  std::lock_guard lock(reservations.mu);
  auto it = reservations.reserved_at.find(turn_id);
  return it != reservations.reserved_at.end() && now - it->second < kRetryReservationMs &&
         now >= it->second;
}

// Erasing an id that is not in the map does nothing, so this may be called without a reservation.
// It removes the entry whatever its age.
void release_retry_turn(RetryReservations& reservations, const std::string& turn_id) {
  std::lock_guard lock(reservations.mu);
  reservations.reserved_at.erase(turn_id);
}

}  // namespace orv

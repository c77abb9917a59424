/*
 * Moves send attempts out of unfinished states when a provider page stays silent, reloads or
 * cannot be reached, and reports the moves as status events. Two paths lead here: a detached
 * thread that sleeps and checks one attempt at two deadlines, and main-thread calls that go
 * through settle_on_store. Both end in functions that take an open connection and a time and
 * answer events instead of emitting them, so their callers choose how to report. The attempt's
 * stored status is where the paths meet: updates are guarded by it, and an event follows only from
 * a row that changed.
 */
#include "bridge/watchdog.hpp"

#include <functional>
#include <system_error>
#include <thread>

#include "bridge/attempt_queries.hpp"
#include "bridge/send.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/debug_log.hpp"
#include "core/local_store.hpp"
#include "core/rows.hpp"

namespace orv {

// The callbacks for emitting and for ending a send in its page hold `app` by reference, so the App
// must outlive the watchdog thread. `finished` is left empty, which the thread's body checks for.
WatchdogEnv default_watchdog_env(App& app, std::int64_t per_mille) {
  WatchdogEnv env;
  // Its own copy: the thread reads nothing of the app but the platform it emits through.
  env.open_db = [path = app.database_path] { return open_store(path); };
  env.now_ms = [] { return orv::now_ms(); };
  env.sleep_ms = [scale = per_mille](std::int64_t ms) {
    // Multiplied before dividing, so a scale below 1000 does not round to zero: 60000 ms at 50 per
    // mille is 60000 * 50 / 1000 = 3000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms * scale / 1000));
  };
  env.emit = [&app](const BridgeStatusPayload& payload) {
    // In the log beside the pages' own reports, so a send's lines show which deadline ended it.
    debug_log(app.data_dir, "service=" + payload.service + " thread=" + payload.thread_id +
                                " attempt=" + payload.attempt_id.value_or("-") + " status=" +
                                payload.status + " message=" + payload.message.value_or(""));
    // The payload is captured by value because the task may run after the watchdog's own event is
    // gone.
    app.platform.run_on_main([&app, payload] { emit_provider_bridge_status(app, payload); });
  };
  env.end_in_page = [&app](const BridgeStatusPayload& payload) {
    app.platform.run_on_main([&app, payload] {
      std::string label = service_label(payload.service);
      // Asked inside the main-thread task, not before queuing it, because the window can close in
      // between. Without an attempt id there is nothing to cancel in the page.
      if (!payload.attempt_id || !app.platform.has_window(label)) return;
      (void)app.platform.eval_script(label, pending_bridge_cancel_snippet(*payload.attempt_id));
    });
  };
  env.error_line = [](const std::string& line) { say_error(line); };
  return env;
}

Result<std::optional<BridgeStatusPayload>> expire_stalled_send_attempt(
    Db& db, std::int64_t now, const std::string& attempt_id,
    const std::vector<std::string_view>& statuses, std::string_view word, std::string_view message) {
  // Read before the update: a link written in between is not seen by this check.
  auto user_turn = load_attempt_user_turn_id(db, attempt_id);
  if (!user_turn) return db_fail(user_turn.error());

  // The status test sits inside the UPDATE, so checking and failing are one step: an attempt that
  // another connection has just moved to accepted is not overwritten by the accept deadline.
  std::string sql =
      "UPDATE send_attempts SET status = 'failed', updated_at = ?2, last_error = ?3 "
      "WHERE id = ?1 AND status IN (";
  // Two statuses give "IN (?, ?)", which take numbers 4 and 5. An empty list gives "IN ()", which
  // SQLite accepts and which matches no row.
  for (std::size_t i = 0; i < statuses.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  auto st = db.prepare(sql);
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(attempt_id, now, message); !b) return db_fail(b.error());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Unnumbered placeholders after ?3 are numbered 4 and up.
    if (auto b = st->bind(static_cast<int>(4 + i), statuses[i]); !b) return db_fail(b.error());
  }
  if (auto r = st->run(); !r) return db_fail(r.error());
  st = Stmt();
  // Zero covers both an unknown id and an attempt that has already left the given statuses.
  // Neither is an error, and the user turn stays untouched.
  if (db.changes() == 0) return std::optional<BridgeStatusPayload>();

  // Only a send that was not accepted abandons its turn. After acceptance the provider has the
  // message, so the turn's sync_state is left alone. An attempt with no linked turn skips this.
  if (word == "stalled_before_accept" && *user_turn) {
    auto r = db.run("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = ?1", **user_turn);
    if (!r) return db_fail(r.error());
  }
  // Read only once the row has changed, since the thread and service are needed just for the
  // event.
  auto where = load_attempt_thread_and_service(db, attempt_id);
  if (!where) return db_fail(where.error());
  return std::optional<BridgeStatusPayload>(BridgeStatusPayload{
      where->thread_id, where->service, std::string(word), std::string(message), attempt_id});
}

// Opens a connection for this one check and drops it on return, so the watchdog holds none during
// its long sleeps. False means the attempt had moved on by itself, and nothing is emitted.
Result<bool> expire_stalled_send_attempt(const WatchdogEnv& env, const std::string& attempt_id,
                                         const std::vector<std::string_view>& statuses,
                                         std::string_view word, std::string_view message) {
  auto db = env.open_db();
  if (!db) return db_fail(db.error());
  auto now = env.now_ms();
  if (!now) return fail(now.error());
  auto event = expire_stalled_send_attempt(*db, *now, attempt_id, statuses, word, message);
  if (!event) return std::move(event).take_error();
  if (!*event) return false;
  env.emit(**event);
  // The page is told to stop only at the accept deadline, where its script may still be waiting to
  // send. At the completion deadline the message is already out, so there is nothing left to hold
  // back.
  if (word == "stalled_before_accept" && env.end_in_page) env.end_in_page(**event);
  return true;
}

Result<std::vector<BridgeStatusPayload>> settle_sends_of_left_page(Db& db, std::int64_t now,
                                                                   const std::string& service,
                                                                   std::int64_t loaded_ms) {
  std::vector<BridgeStatusPayload> events;
  // RETURNING names exactly the rows this update moved, with no second query that could see other
  // changes. With loaded_ms 5000, an attempt last updated at 5000 is settled and one updated at
  // 5001 is left to the new document.
  auto st = db.prepare(
      "UPDATE send_attempts SET status = 'local_final_pending_confirmation', updated_at = ?2, "
      "last_error = ?3 WHERE service = ?1 AND status IN ('accepted', 'streaming') AND updated_at <= ?4 "
      "RETURNING id, thread_id");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(service, now, std::string(kReplyPageReloadedText), loaded_ms); !b) {
    return db_fail(b.error());
  }
  const std::string provider = provider_name(service);
  auto settled = collect_rows<std::pair<std::string, std::string>>(
      *st, [](const Stmt& row) -> DbResult<std::pair<std::string, std::string>> {
        auto id = row.text(0);
        if (!id) return id.error();
        auto thread = row.text(1);
        if (!thread) return thread.error();
        return std::pair{std::move(*id), std::move(*thread)};
      });
  if (!settled) return db_fail(settled.error());
  for (const auto& [id, thread] : *settled) {
    // The event's word differs from the stored status: the row says
    // local_final_pending_confirmation, while the workspace hears stalled_after_accept with a text
    // that names the provider.
    events.push_back(BridgeStatusPayload{
        thread, service, "stalled_after_accept",
        "The " + provider + " page reloaded while the reply was coming in. Syncing the thread for it...", id});
  }
  return events;
}

namespace {

// On the app's store, now: the settling `what` names in its failure line; each event it answers
// goes to the log and the workspace.
void settle_on_store(App& app, const std::string& what,
                     const std::function<Result<std::vector<BridgeStatusPayload>>(Db&, std::int64_t)>& settle) {
  if (app.database_path.empty()) return;  // the store is not open yet: no send can be on its way
  auto db = open_store(app.database_path);
  if (!db) {
    say_error("[provider-bridge] " + what + " failed: " + db_error_text(db.error()));
    return;
  }
  auto now = orv::now_ms();
  if (!now) return;
  auto events = settle(*db, *now);
  if (!events) {
    say_error("[provider-bridge] " + what + " failed: " + events.error());
    return;
  }
  for (const auto& event : *events) {
    debug_log(app.data_dir, "service=" + event.service + " thread=" + event.thread_id + " attempt=" +
                                event.attempt_id.value_or("-") + " status=" + event.status +
                                " message=" + event.message.value_or(""));
    emit_provider_bridge_status(app, event);
  }
}

}  // namespace

void settle_sends_of_left_page(App& app, const std::string& service, std::int64_t loaded_ms) {
  settle_on_store(app, "settling the sends of a reloaded page", [&](Db& db, std::int64_t now) {
    return settle_sends_of_left_page(db, now, service, loaded_ms);
  });
}

// Clears the waiting hand-over in memory as well as failing the attempt in the store. A hand-over
// for another service is left in place.
Result<std::optional<BridgeStatusPayload>> fail_send_waiting_for_unreachable_page(Db& db, std::int64_t now,
                                                                                  BridgeState& bridge,
                                                                                  const std::string& service) {
  if (!bridge.pending_handoff) return std::optional<BridgeStatusPayload>();
  const Json& payload = bridge.pending_handoff->payload;
  // The type is tested before get, which throws on a value that is not a string. Services are
  // compared by window label, so two names that share a label count as the same page.
  const bool same = payload.contains("service") && payload["service"].is_string() &&
                    service_label(payload["service"].get<std::string>()) == service_label(service);
  if (!same) return std::optional<BridgeStatusPayload>();
  // Copied out first: the reset below destroys the hand-over, and `payload` refers into it and
  // must not be used afterwards.
  const std::string attempt_id = bridge.pending_handoff->attempt_id;
  // Whatever the store says, this page never gets it.
  bridge.pending_handoff.reset();
  const std::string text = std::string(provider_name(service)) + " cannot be reached, so this message was not sent.";
  // The answer can still be empty although the hand-over was dropped, when the stored attempt is
  // no longer local_pending or sending.
  return expire_stalled_send_attempt(db, now, attempt_id, {"local_pending", "sending"}, "stalled_before_accept", text);
}

void fail_send_waiting_for_unreachable_page(App& app, BridgeState& bridge, const std::string& service) {
  settle_on_store(app, "failing the send of an unreachable page",
                  [&](Db& db, std::int64_t now) -> Result<std::vector<BridgeStatusPayload>> {
                    // Runs only once the store is open and the clock has been read; if
                    // settle_on_store returns before that, the hand-over stays waiting.
                    auto event = fail_send_waiting_for_unreachable_page(db, now, bridge, service);
                    if (!event) return std::move(event).take_error();
                    if (!*event) return std::vector<BridgeStatusPayload>{};
                    return std::vector<BridgeStatusPayload>{**event};
                  });
}

void run_send_attempt_watchdog(const WatchdogEnv& env, const std::string& attempt_id) {
  env.sleep_ms(kAcceptDeadlineMs);
  auto accept = expire_stalled_send_attempt(env, attempt_id, {"local_pending", "sending"},
                                            "stalled_before_accept", kStalledBeforeAcceptMessage);
  if (!accept) env.error_line("[provider-bridge] accept watchdog failed: " + accept.error());

  // Counted from the end of the accept check, so at full length the second check comes about 210 s
  // after the start. It runs even when the first check failed the attempt or met an error; an
  // attempt left as failed matches neither status below, so it gives no second event.
  env.sleep_ms(kCompletionDeadlineMs);
  auto completion = expire_stalled_send_attempt(env, attempt_id, {"accepted", "streaming"},
                                                "stalled_after_accept", kStalledAfterAcceptMessage);
  if (!completion) {
    env.error_line("[provider-bridge] completion watchdog failed: " + completion.error());
  }
}

void spawn_send_attempt_watchdog(App& app, const BridgeState& bridge, std::string attempt_id) {
  spawn_send_attempt_watchdog(default_watchdog_env(app, bridge.watchdog_per_mille), std::move(attempt_id));
}

void spawn_send_attempt_watchdog(WatchdogEnv env, std::string attempt_id) {
  try {
    // The environment and the id are moved into the thread, because it is detached and outlives
    // this call. `finished` runs after both checks, so a test waiting on it sees their effects.
    std::thread([env = std::move(env), id = std::move(attempt_id)] {
      run_send_attempt_watchdog(env, id);
      if (env.finished) env.finished();
    }).detach();
  } catch (const std::system_error& e) {
    // Without the thread the attempt keeps its status until another writer moves it; the send
    // itself has already been handed over, so it is not failed here.
    say_error(std::string("[provider-bridge] could not start the send watchdog: ") + e.what());
  }
}

}  // namespace orv

/*
 * Takes a provider page's progress words and failures to the stored send attempt and then to the
 * workspace. Both report functions log first, move the attempt through apply_report, and emit only
 * when that succeeded, so no event announces a move the database refused. A report without an
 * attempt id skips the database and is only logged and emitted. Neither function calls
 * check_bridge_caller, which works on a connection its caller passes in.
 */
#include "bridge/reports.hpp"

#include "bridge/attempt_queries.hpp"
#include "bridge/attempts.hpp"
#include "commands/events.hpp"
#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/debug_log.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

const char* kNotThisSend = "this page cannot report for that send";

std::string shown(const std::optional<std::string>& v, const char* none) {
  return v ? *v : std::string(none);
}

// The report's word applied to its attempt, unless the attempt may no longer be moved by a
// page: then the refusal, and nothing is stored.
Status apply_report(App& app, const std::string& attempt_id, std::string_view word,
                    const std::optional<std::string>& last_error) {
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  // A word that maps to no status skips the guard and goes straight to apply_bridge_status.
  if (auto mapped = attempt_status_for_word(word)) {
    auto act = *mapped == SendAttemptStatus::sending ? AttemptAct::progress_before_accept : AttemptAct::progress;
    if (auto may = check_attempt_may_act(*db, attempt_id, act); !may) return may;
  }
  return apply_bridge_status(*db, attempt_id, word, last_error);
}

}  // namespace

Status check_bridge_caller(Db& db, const CallOrigin& from, const std::string& thread_id,
                           const std::string& service, const std::optional<std::string>& attempt_id,
                           bool attempt_required) {
  // A window tied to no service counts as the workspace and passes the page-only refusals below.
  auto own = service_of_window(from.window_label);
  bool page = own.has_value();
  if (page && *own != service) return fail(kNotThisSend);
  if (!attempt_id || trim_unicode(*attempt_id).empty()) {
    if (page && attempt_required) return fail(kNotThisSend);
    return ok_status();
  }
  auto row = load_attempt_thread_and_service(db, *attempt_id);
  // Only a missing row is a verdict on the caller; other database errors are returned as errors.
  if (!row) {
    if (row.error().kind != DbError::Kind::NoRows) return db_fail(row.error());
    if (page) return fail(kNotThisSend);
    return ok_status();
  }
  if (row->thread_id != thread_id || row->service != service) return fail(kNotThisSend);
  return ok_status();
}

Status provider_bridge_status(App& app, const BridgeReport& r) {
  const std::string attempt = shown(r.attempt_id, "-");
  const std::string message = shown(r.message, "");
  const std::string line = "service=" + r.service + " thread=" + r.thread_id + " attempt=" + attempt +
                           " status=" + r.status + " message=" + message;
  say("[provider-bridge] " + line);
  debug_log(app.data_dir, line);
  if (r.attempt_id) {
    std::optional<std::string> last_error;
    // A progress word's message still reaches the log and the event, but not the attempt's
    // last_error.
    if (is_failure_word(r.status) && r.message) last_error = r.message;
    if (auto applied = apply_report(app, *r.attempt_id, r.status, last_error); !applied) {
      return applied;
    }
  }
  emit_provider_bridge_status(app, BridgeStatusPayload{r.thread_id, r.service, r.status, r.message,
                                                       r.attempt_id});
  return ok_status();
}

// The status field of the report is ignored: one that says "streaming" is still logged, applied
// and emitted as "failed".
Status provider_bridge_failed(App& app, const BridgeReport& r) {
  debug_log(app.data_dir, "service=" + r.service + " thread=" + r.thread_id + " attempt=" +
                              shown(r.attempt_id, "-") + " status=failed message=" +
                              shown(r.message, ""));
  if (r.attempt_id) {
    if (auto applied = apply_report(app, *r.attempt_id, "failed", r.message); !applied) {
      return applied;
    }
  }
  emit_provider_bridge_status(app, BridgeStatusPayload{r.thread_id, r.service, "failed", r.message,
                                                       r.attempt_id});
  return ok_status();
}

}  // namespace orv

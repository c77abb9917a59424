// The bodies of the commands that follow a send: retries of failed ones, stopping one, editing
// a sent message.
#include "bridge/bind_bridge.hpp"
#include "bridge/edit.hpp"
#include "bridge/retry.hpp"
#include "bridge/stop.hpp"
#include "commands/events.hpp"
#include "commands/input_reader.hpp"
#include "core/clock.hpp"

namespace orv {

void bind_bridge_followups(BodyTable& t, BridgeState& bridge) {
  // Read only: the body is handed a ReadStore instead of the App, and an empty list of ids is an
  // ordinary answer.
  t["list_failed_turn_ids"] = [](const ReadStore& store, const CallOrigin&, const Args& a) -> Result<Json> {
    auto ids = list_failed_turn_ids(store, a.text("threadId"));
    if (!ids) return std::move(ids).take_error();
    return Json(*ids);
  };
  t["validate_retry_turn"] = [&bridge](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    const std::string& turn_id = a.text("turnId");
    auto now = now_ms();
    if (!now) return std::move(now).take_error();
    // A second Retry of the same message while the first is still on its way sends nothing.
    if (retry_turn_reserved(bridge.retry_reservations, turn_id, *now)) return fail(kRetryRunning);
    // The one time read above serves the check and the reservation alike. Validation stands
    // between them so that a turn it refuses leaves no reservation behind to block the next try.
    auto r = validate_retry_turn(app.database_path, a.text("threadId"), turn_id);
    if (!r) return std::move(r).take_error();
    if (auto reserved = reserve_retry_turn(bridge.retry_reservations, turn_id, *now); !reserved) {
      return std::move(reserved).take_error();
    }
    return result_form(*r);
  };
  t["supersede_retry_turn"] = [&bridge](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    const std::string& original = a.text("originalTurnId");
    auto done = supersede_retry_turn(app.database_path, original, a.text("replacementTurnId"));
    // Released only after the replacement is recorded. When that fails, this body leaves the
    // reservation standing and answers with the error, so a further Retry still meets it.
    if (done) release_retry_turn(bridge.retry_reservations, original);
    return as_null(std::move(done));
  };

  t["withdraw_unsent_turn"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    return as_null(withdraw_unsent_turn(app.database_path, a.text("threadId"), a.text("turnId")));
  };

  // Runs in two steps: the begin call works on the app and the bridge and may refuse at once, then
  // the returned rest does the waiting.
  t["stop_provider_generation"] = StartBody{[&bridge](App& app, const CallOrigin&, const Args& a) -> Result<TaskRest> {
    auto waiting = begin_stop_provider_generation(app, bridge, a.text("service"), a.opt_text("attemptId"));
    if (!waiting) return std::move(waiting).take_error();
    // The rest owns the waiting part by move and captures neither app nor bridge, so it does not
    // depend on references from the first step.
    return TaskRest([waiting = std::move(*waiting)]() -> Result<Json> {
      auto went_out = waiting();
      if (!went_out) return std::move(went_out).take_error();
      return Json(*went_out);
    });
  }};

  t["edit_message_via_provider"] = [&bridge](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    EditRequest r;
    r.thread_id = a.text("threadId");
    r.service = a.opt_text("service");
    r.remote_thread_id = a.text("remoteThreadId");
    r.message_node_id = a.opt_text("messageNodeId");
    r.old_text = a.text("oldText");
    r.new_text = a.text("newText");
    r.message_position = a.opt_integer("messagePosition");
    // Optional arguments that were not given stay empty in the request; the edit itself decides
    // what their absence means. The default environment supplies the real clock and the watchdog.
    return as_null(edit_message_via_provider(app, bridge, r, default_edit_env(bridge)));
  };
  // The page's word, passed on as it came.
  t["report_edit_status"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    // The answer is null whatever `ok` says: a failed edit travels in the event, not as an error
    // of this command.
    emit_edit_status(app, a.text("threadId"), a.boolean("ok"), a.text("message"));
    return Json(nullptr);
  };
  t["report_edit_regenerated"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    emit_edit_regenerated(app, a.text("threadId"));
    return Json(nullptr);
  };
  // The App goes unused because the approval is kept in the bridge's memory under the thread's id.
  t["accept_provider_branch"] = [&bridge](App&, const CallOrigin&, const Args& a) -> Result<Json> {
    return as_null(accept_provider_branch(bridge, a.text("threadId")));
  };
}

}  // namespace orv

#include "bridge/stop.hpp"

#include "bridge/attempts.hpp"
#include "bridge/send.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "embedded/cancel_send_script_files.hpp"
#include "scripts/script_template.hpp"

namespace orv {

Result<std::string> build_cancel_send_script(const std::string& service,
                                             const std::optional<std::string>& attempt_id) {
  const char* file = service == "claude" ? "cancel_send_claude.js" : "cancel_send_chatgpt.js";
  const auto& files = embedded::cancel_send_script_files();
  auto source = files.find(file);
  if (source == files.end()) return fail("the cancel script is not built in");
  return render_script(source->second, {{"ATTEMPT_ID", Json(attempt_id.value_or(""))}});
}

namespace {

// The stopped send ends as stopped: no watchdog fails it later and its message is not offered
// for a retry; a send kept for a page that has not loaded yet is dropped, so it never goes out.
Status end_stopped_attempt(App& app, const std::string& service, const std::string& attempt_id) {
  drop_pending_bridge_handoff(app, attempt_id);
  auto now = now_ms();
  if (!now) return std::move(now).take_error();
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  return mark_send_attempt_stopped(*db, attempt_id, service, *now);
}

}  // namespace

Status stop_provider_generation(App& app, const std::string& service,
                                const std::optional<std::string>& attempt_id) {
  if (!is_provider_service(service)) return fail(kStopUnsupportedService);
  const std::string label = service_label(service);

  Status ended = ok_status();
  if (attempt_id && !trim_unicode(*attempt_id).empty()) {
    ended = end_stopped_attempt(app, service, *attempt_id);
  }
  if (!app.platform.has_window(label)) return ended;
  auto script = build_cancel_send_script(service, attempt_id);
  if (!script) return std::move(script).take_error();
  if (auto ev = app.platform.eval_script(label, *script); !ev) return ev;
  return ended;
}

}  // namespace orv

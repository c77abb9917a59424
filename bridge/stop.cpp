#include "bridge/stop.hpp"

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

Status stop_provider_generation(App& app, const std::string& service,
                                const std::optional<std::string>& attempt_id) {
  const char* label = nullptr;
  if (service == "chatgpt") label = kChatgptLabel;
  else if (service == "claude") label = kClaudeLabel;
  else return fail(kStopUnsupportedService);
  if (!app.platform.has_window(label)) return ok_status();

  auto script = build_cancel_send_script(service, attempt_id);
  if (!script) return std::move(script).take_error();
  return app.platform.eval_script(label, *script);
}

}  // namespace orv

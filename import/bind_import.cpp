#include "import/bind_import.hpp"

#include "commands/events.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "import/artifacts.hpp"
#include "import/finish.hpp"
#include "import/import_request.hpp"

namespace orv {

std::optional<std::string> service_of_window(const std::string& window_label) {
  if (window_label == kChatgptLabel) return std::string("chatgpt");
  if (window_label == kClaudeLabel) return std::string("claude");
  return std::nullopt;
}

void bind_import(BodyTable& t) {
  t["attach_provider_artifacts"] = [](App& app, const CallOrigin& from, const Args& a) -> Result<Json> {
    auto updated = attach_provider_artifacts(
        service_of_window(from.window_label), a.text("service"), a.text("remoteThreadId"),
        a.records<ProviderArtifactInput>("artifacts"), [&app] { return open_store(app.database_path); },
        [&app](const std::string& thread_id) { emit_provider_artifacts_updated(app, thread_id); });
    if (!updated) return std::move(updated).take_error();
    return Json(*updated);
  };
  t["import_provider_thread"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    return import_provider_thread(app, a.text("service"), a.text("remoteThreadId"),
                                  a.opt_boolean("forceReload"));
  };
  t["provider_import_failed"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    return provider_import_failed(app, a.text("service"), a.text("remoteThreadId"), a.text("message"));
  };

  t["finish_provider_thread_import"] = [](App& app, const CallOrigin& from, const Args& a) -> Result<Json> {
    ImportRequest request;
    request.service = a.text("service");
    request.remote_thread_id = a.text("remoteThreadId");
    request.title = a.text("title");
    request.turns = a.records<ProviderImportTurnInput>("turns");
    request.silent = a.opt_boolean("silent").value_or(false);
    request.debug_info = a.json("debugInfo");
    ImportEnv env;
    env.database_path = app.database_path;
    env.approvals = &app.branch_switches;
    env.clock = [] { return now_ms(); };
    env.emit = [&app](const ImportStatusPayload& p) { emit_provider_import_status(app, p); };
    auto thread = finish_provider_thread_import(service_of_window(from.window_label), request, env);
    if (!thread) return std::move(thread).take_error();
    return result_form(*thread);
  };
}

}  // namespace orv

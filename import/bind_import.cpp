#include "import/bind_import.hpp"

#include "commands/events.hpp"
#include "core/local_store.hpp"
#include "import/artifacts.hpp"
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
}

}  // namespace orv

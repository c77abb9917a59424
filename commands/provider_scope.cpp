#include "commands/provider_scope.hpp"

#include <map>

#include "commands/providers.hpp"
#include "core/local_store.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

const std::map<std::string, unsigned>& scopes() {
  static const std::map<std::string, unsigned> table = {
      {"debug_log", kActsOnNoService},
      {"report_provider_auth_surface", kActsOnServiceArg},
      {"send_message_via_provider", kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {"take_bridge_attachments", kActsOnAttemptArg},
      {"provider_bridge_status", kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {"provider_bridge_failed", kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {"stream_provider_bridge_turn", kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {"finish_provider_bridge_turn", kActsOnServiceArg | kActsOnThreadArg | kActsOnAttemptArg},
      {"report_edit_status", kActsOnThreadArg},
      {"report_edit_regenerated", kActsOnThreadArg},
      {"finish_provider_thread_index", kActsOnServiceArg},
      {"provider_index_failed", kActsOnServiceArg},
      {"import_provider_thread", kActsOnServiceArg},
      {"finish_provider_thread_import", kActsOnServiceArg},
      {"provider_import_failed", kActsOnServiceArg},
      {"store_conversation_check_result", kActsOnChatgpt},
      {"set_workspace_id", kActsOnThreadArg},
      {"set_workspace_name", kActsOnThreadArg},
      {"set_workspace_origin", kActsOnThreadArg},
      {"workspace_assignment_done", kActsOnThreadArg},
      {"attach_provider_artifacts", kActsOnServiceArg},
      {"store_sandbox_download_result", kActsOnChatgpt},
  };
  return table;
}

}  // namespace

unsigned provider_scope_of(const std::string& command) {
  auto it = scopes().find(command);
  return it == scopes().end() ? 0u : it->second;
}

Status check_provider_scope(App& app, const CommandSpec& command, const CallOrigin& from,
                            const Args& args) {
  auto own = service_of_window(from.window_label);
  if (!own) return ok_status();
  // Named by the service the call is about, which the calling window is not.
  auto refused = [&](const std::string& named) {
    return fail(fill("{} refused: the calling window is not the {} window", {command.name, named}));
  };
  const unsigned scope = provider_scope_of(command.name);
  if (scope == 0) return fail(fill("{} may not be called from a provider page", {command.name}));
  if ((scope & kActsOnChatgpt) && *own != "chatgpt") {
    return fail(fill("{} refused: only the chatgpt window answers it", {command.name}));
  }
  if ((scope & kActsOnServiceArg) && args.has("service") && args.text("service") != *own) {
    return refused(args.text("service"));
  }
  auto check_row = [&](const char* key, const char* sql) -> Status {
    if (!args.has(key)) return ok_status();
    const std::string& id = args.text(key);
    const std::string trimmed = trim_unicode(id);
    // Bodies that trim the id find the trimmed row: both forms are the caller's.
    for (const std::string* form : {&id, &trimmed}) {
      if (form->empty()) continue;
      auto service = read_text_for_key(app.database_path, sql, *form);
      if (!service) return fail(service.error());
      if (*service && **service != *own) return refused(**service);
    }
    return ok_status();
  };
  if (scope & kActsOnThreadArg) {
    if (auto c = check_row("threadId", "SELECT service FROM threads WHERE id = ?1"); !c) return c;
  }
  if (scope & kActsOnAttemptArg) {
    if (auto c = check_row("attemptId", "SELECT service FROM send_attempts WHERE id = ?1"); !c) return c;
  }
  return ok_status();
}

}  // namespace orv

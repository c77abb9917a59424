/*
 * Decides whether a call from a provider window may go ahead, by comparing that window's service
 * with the service the call touches. The scope bits of the command's row choose the checks, which
 * run in turn: window, service argument, thread row, send row. The first refusal or database error
 * ends the check, and a call passes only when every chosen check lets it through.
 */
#include "commands/provider_scope.hpp"

#include "commands/providers.hpp"
#include "core/local_store.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace orv {

Status check_provider_scope(App& app, const CommandSpec& command, const CallOrigin& from,
                            const Args& args) {
  auto own = service_of_window(from.window_label);
  if (!own) return ok_status();
  // Named by the service the call is about, which the calling window is not.
  auto refused = [&](const std::string& named) {
    return fail(fill("{} refused: the calling window is not the {} window", {command.name, named}));
  };
  const unsigned scope = command.scope;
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
      // A blank id trims to an empty text, which is not looked up. An id without outer spaces
      // gives two equal forms and is simply read twice.
      if (form->empty()) continue;
      auto service = read_text_for_key(app.database_path, sql, *form);
      if (!service) return fail(service.error());
      // No row means no owner, so the call passes on to the body. For the claude window, a row
      // that says chatgpt refuses the call and names chatgpt.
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

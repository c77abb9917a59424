#pragma once
// A provider page acts only on its own provider's data. Which service a call touches is read
// from its arguments (the service it names, the thread or the send it points at); which service
// the caller is comes from the window that received the call, which no page can forge. The
// dispatcher applies this check to every call from a provider window, before the body runs.
#include <string>

#include "commands/app.hpp"
#include "commands/body.hpp"
#include "commands/table.hpp"
#include "core/result.hpp"

namespace orv {

// What a page-script command acts on, as bits. A command that page scripts call and that has
// no entry here is refused to every provider page.
inline constexpr unsigned kActsOnNoService = 1;  // nothing of either provider (debug_log)
inline constexpr unsigned kActsOnServiceArg = 2;  // the service its "service" argument names
inline constexpr unsigned kActsOnThreadArg = 4;   // the thread its "threadId" names
inline constexpr unsigned kActsOnAttemptArg = 8;  // the send its "attemptId" names
inline constexpr unsigned kActsOnChatgpt = 16;    // answers only the ChatGPT page is asked for

// The bits of the command, 0 when it has none.
unsigned provider_scope_of(const std::string& command);

// Null for a caller that is not a provider window; otherwise refuses, with the text
// "{command} refused: the calling window is not the {service} window" (the service the call is
// about), a call that would act on the other provider. A thread or send that does not exist belongs to neither and passes
// (the body answers for it).
Status check_provider_scope(App& app, const CommandSpec& command, const CallOrigin& from,
                            const Args& args);

}  // namespace orv

#pragma once
// A provider page acts only on its own provider's data. Which service a call touches is read
// from its arguments (the service it names, the thread or the send it points at, as its row's
// scope says); which service the caller is comes from the window that received the call,
// which no page can forge. The dispatcher applies this check to every call from a provider
// window, before the body runs.
#include <string>

#include "commands/app.hpp"
#include "commands/body.hpp"
#include "commands/table.hpp"
#include "core/result.hpp"

namespace orv {

// Null for a caller that is not a provider window; otherwise refuses, with the text
// "{command} refused: the calling window is not the {service} window" (the service the call is
// about), a call that would act on the other provider. A thread or send that does not exist belongs to neither and passes
// (the body answers for it).
Status check_provider_scope(App& app, const CommandSpec& command, const CallOrigin& from,
                            const Args& args);

}  // namespace orv

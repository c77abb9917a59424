#pragma once
// Stopping a send in flight inside the provider page. The attempt ends as stopped (when it was
// still on its way), which no watchdog fails and no retry offers; the page's send script gives
// up at its next check, and a send waiting for its page to load is dropped.
#include <optional>
#include <string>

#include "bridge/state.hpp"
#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {

inline constexpr const char* kStopUnsupportedService =
    "Stopping provider generation is currently implemented for ChatGPT first.";

// The cancel script of "chatgpt" or "claude" for the attempt (the empty text when none).
Result<std::string> build_cancel_send_script(const std::string& service,
                                             const std::optional<std::string>& attempt_id);

// `service` exactly "chatgpt" or "claude"; a missing provider window is no error and does
// nothing. The script is handed to the page without waiting for it.
Status stop_provider_generation(App& app, BridgeState& bridge, const std::string& service,
                                const std::optional<std::string>& attempt_id);

}  // namespace orv

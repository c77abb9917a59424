#pragma once
// Stopping a send in flight inside the provider page. Nothing native changes: the attempt is
// settled by what the page already reported, else by the watchdog.
#include <optional>
#include <string>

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
Status stop_provider_generation(App& app, const std::string& service,
                                const std::optional<std::string>& attempt_id);

}  // namespace orv

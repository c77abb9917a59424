#pragma once
// Stopping a send in flight inside the provider page. The attempt ends as stopped (when it was
// still on its way), which no watchdog fails and no retry offers; the page's send script gives
// up at its next check, and a send waiting for its page to load, or arriving after the Stop, is
// dropped. The answer says whether the message had already gone out to the provider: then
// nothing is given back for a second send.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "bridge/state.hpp"
#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {

inline constexpr const char* kStopUnsupportedService =
    "Stopping provider generation is currently implemented for ChatGPT first.";
inline constexpr const char* kStoppedBeforeSend =
    "This send was stopped before it went out; nothing was sent.";

// How long a Stop waits for the provider page's word.
inline constexpr auto kStopPageWait = std::chrono::seconds(10);

// The cancel script of "chatgpt" or "claude" for the attempt (the empty text when none).
Result<std::string> build_cancel_send_script(const std::string& service,
                                             const std::optional<std::string>& attempt_id);

// Main thread. `service` exactly "chatgpt" or "claude"; a missing provider window is no error.
// Ends the attempt natively, then gives the page its cancel script. The answer is what the
// store already knew (accepted or further: gone out) when no page is asked; otherwise `asked`
// is true and `page_said` hears, on the main thread, whether the page had sent the message.
struct StopStart {
  bool went_out = false;
  bool asked = false;
};
Result<StopStart> start_stopping_send(App& app, BridgeState& bridge, const std::string& service,
                                      const std::optional<std::string>& attempt_id,
                                      std::function<void(bool sent)> page_said);

// The command's body. Its first step runs on the main thread, where the call is dispatched: the
// steps above, so the send has ended and the page has its cancel before any later call (an
// edit, a new send) reaches the store or the page. What it returns runs on a task thread,
// waiting for the page's word up to `wait`, and answers true when the message had gone out.
using StopWait = std::function<Result<bool>()>;
Result<StopWait> begin_stop_provider_generation(App& app, BridgeState& bridge, const std::string& service,
                                                const std::optional<std::string>& attempt_id,
                                                std::chrono::milliseconds wait = kStopPageWait);

// Whether the workspace stopped this attempt (main thread).
bool attempt_stopped_by_workspace(const BridgeState& bridge, const std::string& attempt_id);

}  // namespace orv

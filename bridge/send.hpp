#pragma once
// The native start of a provider send: the attempt recorded as sending, the attachments parked
// for the page, and the message handed to the provider page's send script, directly or, when
// the ChatGPT page shows another conversation (or has not finished loading), kept natively
// until that page has loaded, then left in its session storage for its resume script.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/state.hpp"
#include "commands/app.hpp"
#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

struct SendRequest {
  std::string thread_id;
  std::string service;
  std::string message;
  std::optional<std::vector<BridgeAttachmentInput>> attachments;
  std::optional<std::string> attempt_id;
  std::optional<std::string> local_user_turn_id;
  // Made by a provider page's resume script rather than by the workspace.
  bool resumed_by_page = false;
};

// The answer to a page's resumed send whose attempt is no longer waiting to go out.
inline constexpr const char* kResumeRefused =
    "This send is no longer waiting to go out; nothing was sent again.";

// The answer to a send naming a user turn that is not its own: another thread's, no user
// message, or replaced by a retry.
inline constexpr const char* kNotTheSendsTurn =
    "That message is no longer this send's to send (it was replaced or removed); nothing was sent.";

// How long a kept hand-off, and the copy a page holds of it, may still go out.
inline constexpr std::int64_t kPendingHandoffLifetimeMs = 60000;

// The session-storage key of a send waiting for its conversation to load.
inline constexpr const char* kPendingBridgeKey = "__orvanelPendingBridge";

// "bridge_attempt_" and the epoch milliseconds (0 when the clock reads before the epoch).
std::string new_bridge_attempt_id();

// The number of attachments parked under the attempt id (0 when none).
std::size_t count_parked_bridge_attachments(BridgeAttachmentStore& store,
                                            const std::string& attempt_id);
// Parks the list under the attempt id, replacing an earlier one.
void park_bridge_attachments(BridgeAttachmentStore& store, const std::string& attempt_id,
                             std::vector<BridgeAttachmentInput> list);
// Takes what is parked under exactly that id; the second take answers an empty list.
std::vector<BridgeAttachmentInput> take_bridge_attachments(BridgeAttachmentStore& store,
                                                           const std::string& attempt_id);

// The snippet that leaves the pending send in the current page's session storage.
Result<std::string> pending_bridge_store_snippet(const Json& payload);
// The snippet that drops the pending send of this attempt from the page's session storage
// and marks the attempt canceled in the page, so a send stopped before its conversation has
// loaded never goes out; a pending send of another attempt stays.
std::string pending_bridge_cancel_snippet(const std::string& attempt_id);
// The ChatGPT page-load handler resumes the pending send (pending_bridge_resume_script,
// windows/page_loads.hpp).

// For a finished ChatGPT page load at `url`: the snippet that leaves the kept send in that
// page's storage, when the page is of the provider's origin and shows the conversation the send
// waits for (any, when it waits for none); the send is then no longer kept. One that has waited
// longer than kPendingHandoffLifetimeMs is dropped instead.
// A kept ChatGPT edit that the page may take (take_pending_edit) follows it.
std::optional<std::string> take_pending_bridge_handoff(BridgeState& bridge, const ProviderHosts& hosts,
                                                       const std::string& url);
// Drops the kept send when it is this attempt's.
void drop_pending_bridge_handoff(BridgeState& bridge, const std::string& attempt_id);

// send_message_via_provider. `spawn_watchdog` starts the watchdog of an attempt (the program
// passes spawn_send_attempt_watchdog; tests record the calls). A missing ChatGPT window is made
// again with the windows' state.
Result<Json> send_message_via_provider(App& app, BridgeState& bridge, WindowsState& windows,
                                       const SendRequest& request,
                                       const std::function<void(const std::string&)>& spawn_watchdog);

}  // namespace orv

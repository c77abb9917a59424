#pragma once
// Editing a user message that was already sent. The provider makes the edit (a new branch with
// a new reply); the local copy catches up through a later import, never by changing turns here.
// ChatGPT: a branch switch is approved for the thread and the page's own edit control is driven
// by a script that reports back. Claude: the bridge script posts the new text as a sibling of
// the edited message, under an edit attempt that the watchdog guards like any send.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/state.hpp"
#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {

inline constexpr const char* kEditNoChatgptWindow = "ChatGPT webview not found";
inline constexpr const char* kEditNoClaudeWindow = "claude-service not found";
inline constexpr const char* kEditClaudeNotSynced =
    "This Claude thread isn't synced yet — send a message first.";
inline constexpr const char* kEditClaudeStartFailed = "Could not start the Claude edit bridge: ";
inline constexpr const char* kThreadIdRequired = "thread_id is required";
inline constexpr const char* kEditDuringSend =
    "A reply is still coming in this thread. Wait for it to finish (or stop it), then edit.";
// A send of the thread whose row moved this recently and is still on its way blocks an edit;
// an older one the watchdog has given up on, or will at its next check.
inline constexpr std::int64_t kEditSendWindowMs = 240000;

struct EditRequest {
  std::string thread_id;
  std::optional<std::string> service;  // exactly "claude" takes the Claude road; else ChatGPT
  std::string remote_thread_id;
  std::optional<std::string> message_node_id;
  std::string old_text;
  std::string new_text;
};

// What the Claude road uses of the world besides the app; tests pass their own.
struct EditEnv {
  std::function<Result<std::int64_t>()> now_ms;
  std::function<void(App&, std::string attempt_id)> start_watchdog;
};
// The real clock; the watchdog waits as the bridge's state says.
EditEnv default_edit_env(const BridgeState& bridge);

// The ChatGPT page's edit script for these values.
Result<std::string> build_chatgpt_edit_script(const std::string& thread_id,
                                              const std::string& old_text,
                                              const std::string& new_text,
                                              const std::optional<std::string>& message_node_id);

// Refused (kEditDuringSend) while a send of the thread is in flight: a second script would run
// in the page that sends. Returns once the script is handed to the page.
Status edit_message_via_provider(App& app, BridgeState& bridge, const EditRequest& request,
                                 const EditEnv& env);

// The next import of the thread may replace its stored branch with the provider's.
Status accept_provider_branch(BridgeState& bridge, const std::string& thread_id);

}  // namespace orv

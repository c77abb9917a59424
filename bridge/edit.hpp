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
    "A reply is still coming in the provider window. Wait for it to finish (or stop it), then edit.";
inline constexpr const char* kEditChatgptNotSynced =
    "This ChatGPT thread isn't synced yet — send a message first.";
inline constexpr const char* kEditOtherConversation =
    "This edit names another conversation than its thread's; nothing was edited.";
inline constexpr const char* kEditNoThread = "This thread is not in the store; nothing was edited.";
inline constexpr const char* kEditChatgptOffPage =
    "ChatGPT is not showing its own page. Open ChatGPT, log in if needed, then edit again.";
inline constexpr const char* kEditOpenFailed = "Could not open the thread's ChatGPT conversation: ";
// A send of the provider whose row moved this recently and is still on its way blocks an edit
// (it runs in the same page, whichever thread it is of); an older one the watchdog has given
// up on, or will at its next check.
inline constexpr std::int64_t kEditSendWindowMs = 240000;

struct EditRequest {
  std::string thread_id;
  std::optional<std::string> service;  // exactly "claude" takes the Claude road; else ChatGPT
  std::string remote_thread_id;
  std::optional<std::string> message_node_id;
  std::string old_text;
  std::string new_text;
  // User messages after this one in the thread; finds the message in the page when it has no
  // provider id yet (its words are checked too).
  std::optional<std::int64_t> message_position;
};

// What the Claude road uses of the world besides the app; tests pass their own.
struct EditEnv {
  std::function<Result<std::int64_t>()> now_ms;
  std::function<void(App&, std::string attempt_id)> start_watchdog;
};
// The real clock; the watchdog waits as the bridge's state says.
EditEnv default_edit_env(const BridgeState& bridge);

// The ChatGPT page's edit script for the request, made for the conversation `conversation_id`.
Result<std::string> build_chatgpt_edit_script(const EditRequest& request,
                                              const std::string& conversation_id);

// Refused (kEditDuringSend) while a send of the provider is in flight: a second script would
// run in the page that sends. A ChatGPT edit runs only in its thread's conversation: at once
// when the page shows it, else kept (pending_edit) while the page is taken there. Returns once
// the script is handed to the page or kept for it.
Status edit_message_via_provider(App& app, BridgeState& bridge, const EditRequest& request,
                                 const EditEnv& env);

// For a finished ChatGPT page load at `url`: the kept edit's script when the page shows a
// conversation (the script itself refuses one that is not its own, and says so), or when the
// edit has waited longer than kPendingEditLifetimeMs; the edit is then no longer kept.
std::optional<std::string> take_pending_edit(BridgeState& bridge, const ProviderHosts& hosts,
                                             const std::string& url, std::int64_t now);
inline constexpr std::int64_t kPendingEditLifetimeMs = 60000;

// The next import of the thread may replace its stored branch with the provider's.
Status accept_provider_branch(BridgeState& bridge, const std::string& thread_id);

}  // namespace orv

#pragma once
// Asking a provider page for one conversation: the import request, the ChatGPT window's place
// for it, the delayed kick after a reload or navigation, the page scripts that read the
// conversation, and the failure report those scripts send back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app.hpp"
#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

inline constexpr std::uint64_t kReloadKickMs = 6500;
inline constexpr std::uint64_t kNavigateKickMs = 8000;
inline constexpr const char* kPendingImportKey = "__orvanelPendingImport";
// The refusal of a forced ChatGPT sync while a send is on its way in that page.
inline constexpr const char* kSyncWaitsForSendText =
    "A message is on its way in ChatGPT; sync this thread once its reply is in.";
// The page global a forced import sets on the page it reloads or leaves.
inline constexpr const char* kPageLeavingKey = "__orvanelPageLeaving";

// The conversation a ChatGPT address shows for a forced import: only a path that starts with
// the "c" segment counts (a project's "/g/.../c/{id}" does not), and the id must read as a
// conversation id by the page's one rule. None without such a segment.
std::optional<std::string> conversation_id_from_path(const std::vector<std::string_view>& segments);
// The path of an address cut at "/" (without the leading one), as conversation_id_from_path
// takes it; empty for an address that does not read or has no path.
std::vector<std::string_view> path_segments(std::string_view path);

// The page scripts. Ids go in as the caller passed them, as JSON literals.
Result<std::string> build_chatgpt_import_script(const ProviderHosts& hosts, const std::string& service,
                                                const std::string& remote_thread_id, bool force_reload);
Result<std::string> build_pending_import_snippet(const std::string& service,
                                                 const std::string& remote_thread_id);
Result<std::string> build_claude_import_script(const ProviderHosts& hosts,
                                               const std::string& remote_thread_id);
// Evaluated after every finished ChatGPT page load: imports the conversation a forced import
// left in the page's session storage once the page shows it.
Result<std::string> pending_import_resume_script(const ProviderHosts& hosts);

// Gives the ChatGPT window the workspace window's outer position and size (or the fallback
// place), leaving a hidden window hidden. Every window error is ignored.
void park_chatgpt_window(App& app, const std::string& label);

// A forced import's second try, evaluated once the page it reloaded or navigated to had time
// to arrive.
struct DelayedKick {
  std::string script;
  std::string remote_thread_id;
  std::uint64_t delay_ms = 0;
  // The conversation's statuses told when the sync began: one told since is the sync's own
  // (the page's resume imported it), and a kick that cannot run then says nothing.
  std::uint64_t statuses_before = 0;
};

using KickSleep = std::function<void(std::chrono::milliseconds)>;
// Sleeps on the calling thread, then evaluates the script in the ChatGPT web view on the main
// thread (web views are touched there only) and writes one line about it. A kick that cannot
// run (no window, a page off ChatGPT, a sign-in page) evaluates nothing and ends the forced
// sync with its own "provider-import-status" failure, a sentence saying what to do.
void run_delayed_import_kick(App& app, DelayedKick kick, const KickSleep& sleep);
// run_delayed_import_kick on a detached thread of its own, with a real sleep.
void spawn_delayed_import_kick(App& app, DelayedKick kick);

using ImportKick = std::function<void(App&, DelayedKick)>;

// The import request: hands the provider page its script and answers null, or the error text.
// The outcome comes later as a "provider-import-status" event. A "local-" placeholder id is
// refused; so is a window showing one of its provider's sign-in pages, which is left as it is
// (the user may be typing into it); a window on any other foreign page is sent home.
Result<Json> import_provider_thread(App& app, WindowsState& windows, const std::string& service,
                                    const std::string& remote_thread_id,
                                    std::optional<bool> force_reload,
                                    const ImportKick& kick = spawn_delayed_import_kick);

// A page script's failure, as the "provider-import-status" failure event.
Json provider_import_failed(App& app, const std::string& service, const std::string& remote_thread_id,
                            const std::string& message);

}  // namespace orv

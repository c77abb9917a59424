#pragma once
// What the windows keep between calls: the hooks through which higher folders take part in
// the provider pages' loads and downloads, the files dropped on the workspace window, the
// drawings scan waiting for its Claude page, the tab shown and the last sign-in surface. Made
// once by the composition root and handed to the windows' binder and handlers.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace orv {

// Work of higher folders that the provider windows' page-load handlers run, set by the
// composition root; an unset hook skips its step, as a failed build or evaluation does.
struct ProviderPageHooks {
  // The ChatGPT conversation-listing script for a service, or its build error.
  std::function<Result<std::string>(const std::string& service)> chatgpt_index_script;
  std::function<std::string()> claude_index_script;
  // The Claude drawings scan for one conversation, or its build error.
  std::function<Result<std::string>(const std::string& remote_thread_id)> claude_artifact_script;
  std::function<std::string()> pending_import_resume_script;
  // Registers the conversation a finished page load shows (by its address) as a cached thread.
  std::function<void(const std::string& service, const std::string& url)> register_visited_thread;
  // The snippet that gives a finished ChatGPT page load (by its address) the send kept for it.
  std::function<std::optional<std::string>(const std::string& url)> pending_bridge_handoff_script;
  // A provider page's document was replaced while its send script ran: what it carried ended
  // (the sends last moved before `loaded_ms`, when the new document had loaded).
  std::function<void(const std::string& service, std::int64_t loaded_ms)> page_left;
  // A provider page could not be loaded (our error page comes instead): a send waiting for a
  // page of that provider never gets one.
  std::function<void(const std::string& service)> page_unreachable;
};

// Paths that real drops onto the workspace window delivered; only these may be read back as
// dropped files.
struct DroppedPaths {
  std::mutex mu;
  std::set<std::string> paths;
};

// At most one Claude conversation whose drawings are to be collected once the Claude window
// shows it: the import asks, the Claude page-load step takes it when the page is that one.
struct PendingClaudeArtifactScan {
  std::mutex mu;
  std::optional<std::string> remote_thread_id;
};

// At most one Claude import waiting for the page the Claude window is loading: a script run in
// the page being left is lost with it. The next finished Claude page takes it.
struct PendingClaudeImport {
  std::mutex mu;
  std::optional<std::string> script;
};

// The one artifact preview window, if any (main thread only): the turn it shows, the address
// it was opened with, and its sign-of-life probe. `opening` counts openings, so the timers and
// answers of a preview that was closed or replaced change nothing.
struct ArtifactPreview {
  std::string turn_id;
  std::string address;
  std::uint64_t opening = 0;
  bool open = false;
  bool not_responding = false;
  std::uint64_t probe = 0;           // the last probe sent
  std::uint64_t probe_answered = 0;  // the last probe answered
  std::int64_t waited_ms = 0;        // how long the unanswered probe has waited
};

// Which provider's tab the workspace shows.
enum class ActiveService { Chatgpt = 0, Claude = 1 };

struct WindowsState {
  ProviderPageHooks page_hooks;
  // The download handler of both provider web views; set by the composition root before they
  // are built (the windows cannot reach the features that save the files).
  DownloadHandler provider_download_handler;
  DroppedPaths dropped_paths;
  PendingClaudeArtifactScan pending_claude_artifact_scan;
  PendingClaudeImport pending_claude_import;
  // Whether a provider window shows our error page in place of its provider's (main thread):
  // set by a failed load, cleared by the next page of its own that loads; `…_tls` when the
  // failure was the secure connection's.
  ServiceWindowFlags provider_unreachable;
  ServiceWindowFlags provider_unreachable_tls;
  // The error page's own load is still to finish (it is no provider page); `…_started` once
  // that load has started: a finish before it is the failed load's own.
  ServiceWindowFlags provider_error_page_pending;
  ServiceWindowFlags provider_error_page_started;
  ActiveService active_service = ActiveService::Chatgpt;  // main thread only
  // The last sign-in surface state a provider page reported (repeats are dropped).
  ServiceBits auth_surface_reported;
  ArtifactPreview artifact_preview;
  // By service, the refresh whose listing has not reported yet (main thread): every listing
  // that begins meanwhile (the refresh's own, one after a page load) carries its id, so the
  // refresh takes no report of a listing that began before it was asked.
  std::map<std::string, std::string> listing_asked;
};

}  // namespace orv

#pragma once
// What command bodies get besides their JSON arguments: the platform (windows, events, paths,
// exit), where the local store lives, the provider hosts, and the four stores, each a map or
// set behind its own mutex that is held for one insert, lookup or removal only. One App per
// program (or per test): nothing of it is process-wide.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/hosts.hpp"
#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/preferences.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace orv {

// The three windows of the program.
inline constexpr const char* kWorkspaceLabel = "workspace-shell";
inline constexpr const char* kChatgptLabel = "chatgpt-service-native";
inline constexpr const char* kClaudeLabel = "claude-service-native";

struct SandboxDownloadStore {
  std::mutex mu;
  std::map<std::string, std::optional<Json>> results;  // token -> page's answer, once posted
};

struct ConversationCheckStore {
  std::mutex mu;
  std::map<std::string, std::optional<bool>> results;  // token -> pending / found / not found
};

struct BranchSwitchStore {
  std::mutex mu;
  std::set<std::string> thread_ids;
};

struct BridgeAttachmentStore {
  std::mutex mu;
  std::map<std::string, std::vector<BridgeAttachmentInput>> by_attempt;
};

// Paths in the Downloads folder handed to web-view downloads that are still running: no other
// save is given one of them until the download has finished.
struct DownloadReservations {
  std::mutex mu;
  std::set<std::string> paths;
};

// Paths that real drops onto the workspace window delivered; only these may be read back as
// dropped files.
struct DroppedPaths {
  std::mutex mu;
  std::set<std::string> paths;
};

// One flag per provider: set while the user has that window in front of the workspace in its
// own right; the workspace leaves such a window where it is when it re-parks. Main thread only.
struct ServiceWindowFlags {
  bool chatgpt = false;
  bool claude = false;
};

// One bit per provider that more than one thread may touch: swapped or exchanged atomically.
struct ServiceBits {
  std::atomic<bool> chatgpt{false};
  std::atomic<bool> claude{false};
  std::atomic<bool>& of(const std::string& service) { return service == "claude" ? claude : chatgpt; }
};

// Work of higher layers that the provider windows' page-load handlers run, set by the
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
};

// A ChatGPT send kept natively until a page of the provider's origin showing its conversation
// has loaded: a page that is still loading, or the first blank one, would lose what it is
// given. At most one; a later hand-off replaces it. Main thread only.
struct PendingBridgeHandoff {
  std::string attempt_id;
  std::string target;  // the conversation it waits for; empty: any page of the provider
  Json payload;
  std::int64_t stored_at = 0;
};

// Turns a retry has passed validation for, with the time; a second validation of one of them
// is refused until that retry has stored its replacement or the reservation has run out.
struct RetryReservations {
  std::mutex mu;
  std::map<std::string, std::int64_t> reserved_at;
};

// At most one Claude conversation whose drawings are to be collected once the Claude window
// shows it.
struct PendingClaudeArtifactScan {
  std::mutex mu;
  std::optional<std::string> remote_thread_id;
};

// Which provider's tab the workspace shows.
enum class ActiveService { Chatgpt = 0, Claude = 1 };

struct App {
  explicit App(Platform& p) : platform(p) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Platform& platform;

  // The data folder and what lives in it: fixed once by set_app_data_dir during setup, on the
  // main thread before any page can call; empty (null) before. The debug log writes into
  // data_dir, and nothing while it is empty.
  std::string data_dir;
  std::filesystem::path database_path;          // "<data_dir>/orvanel.sqlite"
  std::unique_ptr<PreferenceStore> preferences;  // "<data_dir>/preferences.json"
  // While start-up checks, copies and opens the store beside the shown workspace, the
  // database path stays empty and the work that needs the store waits here, in arrival order,
  // until `open_waiting_store` runs it (main thread only).
  bool store_opening = false;
  std::vector<std::function<void()>> waiting_for_store;
  // Run once before the workspace page's first call that needs the store: by then that page
  // is the booted document (what start-up hands it can no longer reach an earlier one).
  std::function<void()> before_first_store_call;

  // The hosts the provider windows open and trust; set before setup (the end-to-end build
  // points them at 127.0.0.1 fixtures).
  ProviderHosts hosts = shipped_provider_hosts();
  // The page API scripts every workspace document gets before its own init script.
  std::vector<std::string> workspace_page_scripts;
  ServiceWindowFlags service_window_opened;
  ActiveService active_service = ActiveService::Chatgpt;  // main thread only
  // The last sign-in surface state a provider page reported (repeats are dropped), and whether
  // a listing of the provider's conversations has arrived since the account may have changed.
  ServiceBits auth_surface_reported;
  ServiceBits provider_indexed_since_auth;
  ProviderPageHooks page_hooks;
  PendingClaudeArtifactScan pending_claude_artifact_scan;
  // Whether a provider window's page is between a load's start and its finish (main thread).
  ServiceWindowFlags provider_page_loading;
  std::optional<PendingBridgeHandoff> pending_bridge_handoff;
  // Attempts the workspace stopped, newest last, kept so that a send of one arriving after its
  // Stop never goes out (main thread only).
  std::vector<std::string> stopped_attempts;
  RetryReservations retry_reservations;
  // How long the send watchdog's waits last, in thousandths of their real length; the
  // end-to-end build shortens them so a stalled send fails within seconds.
  std::int64_t watchdog_per_mille = 1000;

  SandboxDownloadStore sandbox_downloads;
  ConversationCheckStore conversation_checks;
  BranchSwitchStore branch_switches;
  BridgeAttachmentStore bridge_attachments;
  DownloadReservations download_reservations;
  DroppedPaths dropped_paths;
  // The download handler of both provider web views; set by the composition root before they
  // are built (the windows cannot reach the features that save the files).
  DownloadHandler provider_download_handler;
};

// Fixes the data folder and the paths in it. The first folder wins: answers false (changing
// nothing) when one is already set, or for an empty folder.
bool set_app_data_dir(App& app, const std::string& dir);

// Runs the work now when the store is open, or once it is (main thread only).
void when_store_open(App& app, std::function<void()> work);
// The store is open: the database path is fixed and the waiting work runs, in order.
void open_waiting_store(App& app);

// The preference store, or the error answered before the data folder is set.
Result<PreferenceStore*> app_preferences(App& app);

}  // namespace orv

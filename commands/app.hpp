#pragma once
// What command bodies get besides their JSON arguments: the platform (windows, events, paths,
// exit), where the local store lives, the preferences, the provider hosts and the window flags
// that several folders read. Only what is shared lives here: a folder's own state is a record
// of that folder (windows/state.hpp, bridge/state.hpp, ...), which the composition root makes
// beside the App and hands to that folder's binder. One App per program (or per test): nothing
// of it is process-wide.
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

// How many statuses a sync has been told, by service and conversation (any thread): a status
// that could still come for an earlier request knows by this whether one came since.
struct ImportStatusCounts {
  std::mutex lock;
  std::map<std::string, std::uint64_t> told;
};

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
  // Set while the store is still being checked when it can already be read (its schema
  // current, nothing half-written beside it): the workspace's reading commands are answered
  // from a read-only connection meanwhile (main thread only).
  bool store_readable = false;
  // The workspace's calls among the waiting work: while there are any, its reads wait too.
  std::size_t workspace_calls_waiting = 0;
  // Run once before the workspace page's first call that needs the store: by then that page
  // is the booted document (what start-up hands it can no longer reach an earlier one).
  std::function<void()> before_first_store_call;

  // The hosts the provider windows open and trust; set before setup (the end-to-end build
  // points them at 127.0.0.1 fixtures).
  ProviderHosts hosts = shipped_provider_hosts();
  // The page API scripts every workspace document gets before its own init script.
  std::vector<std::string> workspace_page_scripts;
  ServiceWindowFlags service_window_opened;
  // Whether a listing of the provider's conversations has arrived since the account may have
  // changed.
  ServiceBits provider_indexed_since_auth;
  // Whether a provider window's page is between a load's start and its finish (main thread).
  ServiceWindowFlags provider_page_loading;
  ImportStatusCounts import_statuses;
};

// Fixes the data folder and the paths in it. The first folder wins: answers false (changing
// nothing) when one is already set, or for an empty folder.
bool set_app_data_dir(App& app, const std::string& dir);

// The statuses told so far of imports of this conversation that were not silent.
std::uint64_t import_statuses_told(App& app, const std::string& service, const std::string& remote_thread_id);
void note_import_status_told(App& app, const std::string& service, const std::string& remote_thread_id);

// Runs the work now when the store is open, or once it is (main thread only).
void when_store_open(App& app, std::function<void()> work);
// The store is open: the database path is fixed and the waiting work runs, in order.
void open_waiting_store(App& app);

// The preference store, or the error answered before the data folder is set.
Result<PreferenceStore*> app_preferences(App& app);

}  // namespace orv

#pragma once
// What command bodies get besides their JSON arguments: the platform (windows, events, paths,
// exit), where the local store lives, the provider hosts, and the four stores, each a map or
// set behind its own mutex that is held for one insert, lookup or removal only. One App per
// program (or per test): nothing of it is process-wide.
#include <filesystem>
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

  // The hosts the provider windows open and trust; set before setup (the end-to-end build
  // points them at 127.0.0.1 fixtures).
  ProviderHosts hosts = shipped_provider_hosts();
  // The page API scripts every workspace document gets before its own init script.
  std::vector<std::string> workspace_page_scripts;
  ServiceWindowFlags service_window_opened;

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

// The preference store, or the error answered before the data folder is set.
Result<PreferenceStore*> app_preferences(App& app);

}  // namespace orv

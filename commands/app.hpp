#pragma once
// What command bodies get besides their JSON arguments: the platform (windows, events, paths,
// exit) and the four process-wide stores, each a map or set behind its own mutex that is held
// for one insert, lookup or removal only.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/json.hpp"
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

struct App {
  explicit App(Platform& p) : platform(p) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Platform& platform;
  SandboxDownloadStore sandbox_downloads;
  ConversationCheckStore conversation_checks;
  BranchSwitchStore branch_switches;
  BridgeAttachmentStore bridge_attachments;
};

}  // namespace orv

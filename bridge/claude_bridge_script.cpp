#include "bridge/claude_bridge_script.hpp"

#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "embedded/claude_bridge_script_files.hpp"
#include "scripts/claude_page.hpp"

namespace orv {

Result<std::string> build_claude_bridge_script(const ProviderHosts& hosts,
                                               const std::string& thread_id,
                                               const std::string& message,
                                               const std::string& attempt_id,
                                               const std::optional<std::string>& target_remote_thread_id,
                                               bool start_new_chat,
                                               const std::optional<std::string>& edit_node_id,
                                               std::uint64_t attachment_count) {
  Json payload = Json::object();
  payload["threadId"] = thread_id;
  payload["message"] = message;
  payload["attemptId"] = attempt_id;
  payload["targetRemoteThreadId"] = optional_json(target_remote_thread_id);
  payload["startNewChat"] = start_new_chat;
  payload["editNodeId"] = optional_json(edit_node_id);
  payload["attachmentCount"] = attachment_count;

  const auto& files = embedded::claude_bridge_script_files();
  auto source = files.find("claude_bridge.js");
  if (source == files.end()) return fail("the Claude bridge script is not built in");
  auto options = call_options_for("claude_bridge_script");
  if (!options) return fail("no calling variant for claude_bridge_script");
  return build_claude_page_script(source->second, *options, {{"PAYLOAD", payload}}, hosts);
}

}  // namespace orv

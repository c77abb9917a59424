#include "bridge/claude_bridge_script.hpp"

#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "embedded/claude_bridge_script_files.hpp"
#include "scripts/claude_page.hpp"

namespace orv {

Result<std::string> build_claude_bridge_script(const ProviderHosts& hosts,
                                               const ClaudeSendScript& send) {
  Json payload = Json::object();
  payload["threadId"] = send.thread_id;
  payload["message"] = send.message;
  payload["attemptId"] = send.attempt_id;
  payload["targetRemoteThreadId"] = optional_json(send.target_remote_thread_id);
  payload["startNewChat"] = send.start_new_chat;
  payload["editNodeId"] = optional_json(send.edit_node_id);
  payload["attachmentCount"] = send.attachment_count;

  const auto& files = embedded::claude_bridge_script_files();
  auto source = files.find("claude_bridge.js");
  if (source == files.end()) return fail("the Claude bridge script is not built in");
  const CallOptions calls{.rejection_log = "[Orvanel] claude bridge invoke failed",
                          .debug_tag = "[claude-bridge] "};
  return build_claude_page_script(source->second, calls, {{"PAYLOAD", payload}}, hosts);
}

}  // namespace orv

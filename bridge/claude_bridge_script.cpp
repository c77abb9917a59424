/*
 * Packs one send or edit into a single JSON payload and joins it with two embedded sources into
 * one page script. Nothing runs here: the caller evaluates the returned text in the Claude page. A
 * source that is not built in gives an error instead of half a script.
 */
#include "bridge/claude_bridge_script.hpp"

#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "embedded/claude_bridge_script_files.hpp"
#include "scripts/claude_page.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

Result<std::string> build_claude_bridge_script(const ProviderHosts& hosts,
                                               const ClaudeSendScript& send) {
  Json payload = Json::object();
  payload["threadId"] = send.thread_id;
  payload["message"] = send.message;
  payload["attemptId"] = send.attempt_id;
  payload["targetRemoteThreadId"] = optional_json(send.target_remote_thread_id);
  payload["startNewChat"] = send.start_new_chat;
  // An edit fills this and targetRemoteThreadId together, and leaves startNewChat false.
  payload["editNodeId"] = optional_json(send.edit_node_id);
  payload["attachmentCount"] = send.attachment_count;

  const auto& files = embedded::claude_bridge_script_files();
  std::string_view source = embedded_text(files, "claude_bridge.js");
  const auto attempts = script_source("send_attempts.js");
  if (source.empty() || attempts.empty()) return fail("the Claude bridge script is not built in");
  const CallOptions calls{.rejection_log = "[Orvanel] claude bridge invoke failed",
                          .debug_tag = "[claude-bridge] "};
  // The attempts record goes first, and the newline keeps its last line from running into the
  // bridge's first.
  return build_claude_page_script(std::string(attempts) + '\n' + std::string(source), calls,
                                  {{"PAYLOAD", payload}}, hosts);
}

}  // namespace orv

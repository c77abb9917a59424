#include "bridge/chatgpt_bridge_script.hpp"

#include <string_view>

#include "commands/providers.hpp"
#include "core/json.hpp"
#include "embedded/chatgpt_bridge_script_files.hpp"
#include "scripts/chatgpt_page.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

namespace {

// The send script's sections (chatgpt_send/), in the order they run: what the run shares and
// how it reports, the page's controls, typing into the editor, the conversation the page
// shows, attachments, the run itself, the reply, its capture from the network, and the two
// lanes that race for it (the last one starts the run).
constexpr std::string_view kSendSections[] = {
    "send_state.js", "page.js", "editor_input.js", "conversation_state.js", "attachments.js",
    "run.js", "reply.js", "network_capture.js", "reply_lanes.js"};

// The sections joined after the page's record of the send attempts, or empty when one is not
// built in.
std::string send_script_source() {
  const auto& files = embedded::chatgpt_bridge_script_files();
  std::string source(script_source("send_attempts.js"));
  if (source.empty()) return {};
  for (auto name : kSendSections) {
    std::string_view section = embedded_text(files, name);
    if (section.empty()) return {};
    source += '\n';
    source += section;
  }
  return source;
}

}  // namespace

Result<std::string> build_chatgpt_bridge_script(const ProviderHosts& hosts,
                                                const ChatgptSendScript& send) {
  Json payload = Json::object();
  payload["threadId"] = send.thread_id;
  payload["service"] = send.service;
  payload["message"] = send.message;
  payload["attemptId"] = send.attempt_id;
  payload["attachmentCount"] = send.attachment_count;
  payload["targetRemoteThreadId"] = optional_json(send.target_remote_thread_id);
  payload["startNewChat"] = send.start_new_chat;

  const std::string source = send_script_source();
  if (source.empty()) return fail("the ChatGPT send script is not built in");
  const CallOptions calls{.rejection_log = "[Orvanel] provider invoke failed"};
  return build_chatgpt_page_script(
      source, calls,
      {{"PAYLOAD", payload}, {"CHATGPT_HOME_URL", Json(provider_home_address(hosts, kChatgptService))}}, hosts);
}

}  // namespace orv

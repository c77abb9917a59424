#include "bridge/chatgpt_bridge_script.hpp"

#include "commands/providers.hpp"
#include "core/json.hpp"
#include "embedded/chatgpt_bridge_script_files.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/chatgpt_page.hpp"

namespace orv {

Result<std::string> build_chatgpt_bridge_script(const ProviderHosts& hosts,
                                                const std::string& thread_id,
                                                const std::string& service,
                                                const std::string& message,
                                                const std::string& attempt_id,
                                                std::uint64_t attachment_count,
                                                const std::vector<std::string>& known_assistant_texts,
                                                const std::optional<std::string>& target_remote_thread_id,
                                                bool start_new_chat) {
  Json payload = Json::object();
  payload["threadId"] = thread_id;
  payload["service"] = service;
  payload["message"] = message;
  payload["attemptId"] = attempt_id;
  payload["attachmentCount"] = attachment_count;
  payload["knownAssistantTexts"] = known_assistant_texts;
  payload["targetRemoteThreadId"] = optional_json(target_remote_thread_id);
  payload["startNewChat"] = start_new_chat;

  const auto& files = embedded::chatgpt_bridge_script_files();
  auto source = files.find("chatgpt_bridge.js");
  if (source == files.end()) return fail("the ChatGPT send script is not built in");
  auto options = call_options_for("chatgpt_send_bridge_script");
  if (!options) return fail("no calling variant for chatgpt_send_bridge_script");
  return build_chatgpt_page_script(
      source->second, *options,
      {{"PAYLOAD", payload}, {"CHATGPT_HOME_URL", Json(provider_home_address(hosts, kChatgptService))}}, hosts);
}

}  // namespace orv

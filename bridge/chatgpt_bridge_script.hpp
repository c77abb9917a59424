#pragma once
// The ChatGPT send script: one send through the ChatGPT web app's own composer and send button,
// from inside the signed-in page, with the reply followed from the page's stream and rendering.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/hosts.hpp"
#include "core/result.hpp"

namespace orv {

// One send as the ChatGPT page script gets it.
struct ChatgptSendScript {
  std::string thread_id;
  std::string service;
  std::string message;
  std::string attempt_id;
  std::uint64_t attachment_count = 0;
  std::optional<std::string> target_remote_thread_id;  // none when a fresh chat is wanted
  bool start_new_chat = false;
};

// The finished script for the ChatGPT page, or an error text. The values reach the page only as
// one JSON payload literal. The page's hosts and home address come from `hosts` (app.hosts):
// every ChatGPT entry counts, the first one is home.
Result<std::string> build_chatgpt_bridge_script(const ProviderHosts& hosts,
                                                const ChatgptSendScript& send);

}  // namespace orv

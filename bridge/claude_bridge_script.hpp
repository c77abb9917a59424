#pragma once
// The Claude bridge script: one send, or one edit of an earlier message, through the Claude web
// app's own web API from inside the signed-in Claude page.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/hosts.hpp"
#include "core/result.hpp"

namespace orv {

// One send, or one edit of an earlier message, as the Claude page script gets it.
struct ClaudeSendScript {
  std::string thread_id;
  std::string message;
  std::string attempt_id;
  std::optional<std::string> target_remote_thread_id;  // none when a fresh conversation is wanted
  bool start_new_chat = false;
  std::optional<std::string> edit_node_id;  // the Claude message id of the edited message
  std::uint64_t attachment_count = 0;
};

// The finished script for the Claude page, or an error text. The values reach the page only as
// JSON literals. The page's host is the first Claude entry of `hosts` (app.hosts).
Result<std::string> build_claude_bridge_script(const ProviderHosts& hosts,
                                               const ClaudeSendScript& send);

}  // namespace orv

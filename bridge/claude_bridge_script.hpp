#pragma once
// The Claude bridge script: one send, or one edit of an earlier message, through the Claude web
// app's own web API from inside the signed-in Claude page.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/hosts.hpp"
#include "core/result.hpp"

namespace orv {

// The finished script for the Claude page, or an error text. The values reach the page only as
// JSON literals. `target_remote_thread_id` is none when a fresh conversation is wanted;
// `edit_node_id` is the Claude message id of the edited message (none for a send). The page's
// host is the first Claude entry of `hosts` (app.hosts).
Result<std::string> build_claude_bridge_script(const ProviderHosts& hosts,
                                               const std::string& thread_id,
                                               const std::string& message,
                                               const std::string& attempt_id,
                                               const std::optional<std::string>& target_remote_thread_id,
                                               bool start_new_chat,
                                               const std::optional<std::string>& edit_node_id,
                                               std::uint64_t attachment_count);

}  // namespace orv

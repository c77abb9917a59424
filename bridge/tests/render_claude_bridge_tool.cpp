// Reads one request as JSON on standard input and writes the Claude bridge script to standard
// output (exit status 1 and the error text on standard error when building fails):
//   {"threadId", "message", "attemptId", "targetRemoteThreadId" (text or null),
//    "startNewChat", "editNodeId" (text or null), "attachmentCount", "claudeHost" (optional)}
#include "bridge/claude_bridge_script.hpp"
#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "core/tests/render_tool.hpp"

namespace {

orv::Result<std::string> render(const orv::Json& r) {
  using orv::render_tool::optional_text;
  auto hosts = orv::shipped_provider_hosts();
  if (r.contains("claudeHost")) hosts.claude = {r["claudeHost"].get<std::string>()};
  auto out = orv::build_claude_bridge_script(
      hosts, {.thread_id = r.value("threadId", ""),
              .message = r.value("message", ""),
              .attempt_id = r.value("attemptId", ""),
              .target_remote_thread_id = optional_text(r, "targetRemoteThreadId"),
              .start_new_chat = r.value("startNewChat", false),
              .edit_node_id = optional_text(r, "editNodeId"),
              .attachment_count = r.value("attachmentCount", std::uint64_t{0})});
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

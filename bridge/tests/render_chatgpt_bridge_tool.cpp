// Reads one request as JSON on standard input and writes the ChatGPT send script to standard
// output (exit status 1 and the error text on standard error when building fails):
//   {"threadId", "service", "message", "attemptId", "attachmentCount",
//    "targetRemoteThreadId" (text or null), "startNewChat",
//    "chatgptHosts" (optional list), "schemes" (optional list)}
#include "bridge/chatgpt_bridge_script.hpp"
#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "core/tests/render_tool.hpp"

namespace {

orv::Result<std::string> render(const orv::Json& r) {
  auto hosts = orv::shipped_provider_hosts();
  if (r.contains("chatgptHosts")) hosts.chatgpt = r["chatgptHosts"].get<std::vector<std::string>>();
  if (r.contains("schemes")) hosts.schemes = r["schemes"].get<std::vector<std::string>>();
  std::optional<std::string> target;
  if (r.contains("targetRemoteThreadId") && !r["targetRemoteThreadId"].is_null()) {
    target = r["targetRemoteThreadId"].get<std::string>();
  }
  auto out = orv::build_chatgpt_bridge_script(
      hosts, {.thread_id = r.value("threadId", ""),
              .service = r.value("service", "chatgpt"),
              .message = r.value("message", ""),
              .attempt_id = r.value("attemptId", ""),
              .attachment_count = r.value("attachmentCount", std::uint64_t{0}),
              .target_remote_thread_id = target,
              .start_new_chat = r.value("startNewChat", false)});
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

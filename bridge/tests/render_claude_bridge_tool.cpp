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
      hosts, r.value("threadId", ""), r.value("message", ""), r.value("attemptId", ""),
      optional_text(r, "targetRemoteThreadId"), r.value("startNewChat", false),
      optional_text(r, "editNodeId"), r.value("attachmentCount", std::uint64_t{0}));
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

// Reads one request as JSON on standard input and writes an import page script to standard
// output (exit status 1 and the error text on standard error when building fails):
//   {"script": "chatgpt_import" | "claude_import" | "pending_import_resume" | "pending_snippet",
//    "service", "remoteThreadId", "forceReload", "chatgptHost" (optional), "claudeHost" (optional)}
#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "core/tests/render_tool.hpp"
#include "import/import_request.hpp"

namespace {

orv::Result<std::string> render(const orv::Json& r) {
  auto hosts = orv::shipped_provider_hosts();
  if (r.contains("chatgptHost")) hosts.chatgpt = {r["chatgptHost"].get<std::string>()};
  if (r.contains("claudeHost")) hosts.claude = {r["claudeHost"].get<std::string>()};
  const std::string script = r.value("script", "");
  const std::string service = r.value("service", "chatgpt");
  const std::string id = r.value("remoteThreadId", "");
  orv::Result<std::string> out = orv::fail("unknown script: " + script);
  if (script == "chatgpt_import") {
    out = orv::build_chatgpt_import_script(hosts, service, id, r.value("forceReload", false));
  } else if (script == "claude_import") {
    out = orv::build_claude_import_script(hosts, id);
  } else if (script == "pending_import_resume") {
    out = orv::pending_import_resume_script(hosts);
  } else if (script == "pending_snippet") {
    out = orv::build_pending_import_snippet(service, id);
  }
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

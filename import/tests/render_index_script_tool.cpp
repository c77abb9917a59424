// Reads one request as JSON on standard input and writes a listing or scan script to standard
// output (exit status 1 and the error text on standard error when building fails), so the
// JavaScript tests run the very text the program puts into the page:
//   {"script": "chatgpt_index", "service", "hosts": [...], "requestId" (optional)}
//   {"script": "claude_index", "claudeHost", "requestId" (optional)}
//   {"script": "claude_artifact_scan", "remoteThreadId", "claudeHost" (optional)}
//   {"script": "conversation_check_probe", "conversationId", "token"}
#include "core/json.hpp"
#include "core/tests/render_tool.hpp"
#include "import/artifact_scan.hpp"
#include "import/index.hpp"
#include "scripts/page_scripts.hpp"

namespace {

orv::Result<std::string> render(const orv::Json& r) {
  auto text = [&](const char* key) { return r.value(key, std::string()); };
  orv::ProviderHosts hosts = orv::shipped_provider_hosts();
  if (r.contains("hosts")) hosts.chatgpt = r["hosts"].get<std::vector<std::string>>();
  if (r.contains("claudeHost")) hosts.claude = {text("claudeHost")};
  std::string which = text("script");
  orv::Result<std::string> out = orv::fail("unknown script " + which);
  if (which == "chatgpt_index") {
    out = orv::build_chatgpt_index_script(hosts, text("service"), text("requestId"));
  } else if (which == "claude_index") {
    std::string script = orv::build_claude_index_script(hosts, text("requestId"));
    if (!script.empty()) out = script;
  } else if (which == "claude_artifact_scan") {
    out = orv::build_claude_artifact_script(hosts, text("remoteThreadId"));
  } else if (which == "conversation_check_probe") {
    out = orv::conversation_check_probe_script(text("conversationId"), text("token"));
  }
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

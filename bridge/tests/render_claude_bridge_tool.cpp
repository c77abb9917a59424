// Reads one request as JSON on standard input and writes the Claude bridge script to standard
// output (exit status 1 and the error text on standard error when building fails):
//   {"threadId", "message", "attemptId", "targetRemoteThreadId" (text or null),
//    "startNewChat", "editNodeId" (text or null), "attachmentCount", "claudeHost" (optional)}
#include <iostream>
#include <iterator>

#include "bridge/claude_bridge_script.hpp"
#include "commands/hosts.hpp"
#include "core/json.hpp"

namespace {

std::optional<std::string> optional_text(const orv::Json& request, const char* key) {
  if (!request.contains(key) || request[key].is_null()) return std::nullopt;
  return request[key].get<std::string>();
}

}  // namespace

int main() {
  using orv::Json;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json r = Json::parse(input, nullptr, false);
  if (!r.is_object()) {
    std::cerr << "request is not a JSON object\n";
    return 2;
  }
  auto hosts = orv::shipped_provider_hosts();
  if (r.contains("claudeHost")) hosts.claude = {r["claudeHost"].get<std::string>()};
  auto out = orv::build_claude_bridge_script(
      hosts, r.value("threadId", ""), r.value("message", ""), r.value("attemptId", ""),
      optional_text(r, "targetRemoteThreadId"), r.value("startNewChat", false),
      optional_text(r, "editNodeId"), r.value("attachmentCount", std::uint64_t{0}));
  if (!out) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  std::cout << *out;
  return 0;
}

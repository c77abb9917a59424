#include "scripts/claude_page.hpp"

#include "embedded/claude_page_script_files.hpp"

namespace orv {

std::string claude_host_name(const ProviderHosts& hosts) {
  std::string host = hosts.claude.empty() ? std::string() : hosts.claude.front();
  if (auto parts = parse_origin("https://" + host)) host = parts->host;
  return host;
}

std::string_view claude_api_piece() {
  const auto& files = embedded::claude_page_script_files();
  auto piece = files.find("claude_api.js");
  return piece == files.end() ? std::string_view() : piece->second;
}

Result<std::string> build_claude_page_script(std::string_view body_template,
                                             const CallOptions& options, ScriptValues values,
                                             const ProviderHosts& hosts) {
  const auto& files = embedded::claude_page_script_files();
  auto page = files.find("claude_page.js");
  std::string_view api = claude_api_piece();
  if (page == files.end() || api.empty() || body_template.empty()) {
    return fail("the Claude page script is not built in");
  }
  values["CLAUDE_HOST"] = Json(claude_host_name(hosts));
  std::string body(page->second);
  body += api;
  body += body_template;
  return build_page_script(body, options, values);
}

}  // namespace orv

/*
 * Picks the Claude host name and joins the two embedded Claude pieces with a caller's body into
 * one template for build_page_script. The pieces go first, and the host name is added to the
 * caller's values.
 */
#include "scripts/claude_page.hpp"

#include "embedded/claude_page_script_files.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

std::string claude_host_name(const ProviderHosts& hosts) {
  std::string host = hosts.claude.empty() ? std::string() : hosts.claude.front();
  // Drops a port from the entry; one that parse_origin does not accept is kept as configured.
  if (auto parts = parse_origin("https://" + host)) host = parts->host;
  return host;
}

std::string_view claude_api_piece() {
  return embedded_text(embedded::claude_page_script_files(), "claude_api.js");
}

Result<std::string> build_claude_page_script(std::string_view body_template,
                                             const CallOptions& options, ScriptValues values,
                                             const ProviderHosts& hosts) {
  const auto& files = embedded::claude_page_script_files();
  std::string_view page = embedded_text(files, "claude_page.js");
  std::string_view api = claude_api_piece();
  // Checked before joining, because a missing piece reads as empty text and would otherwise vanish
  // silently.
  if (page.empty() || api.empty() || body_template.empty()) {
    return fail("the Claude page script is not built in");
  }
  values["CLAUDE_HOST"] = Json(claude_host_name(hosts));
  std::string body(page);
  body += api;
  body += body_template;
  return build_page_script(body, options, values);
}

}  // namespace orv

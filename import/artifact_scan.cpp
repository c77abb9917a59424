#include "import/artifact_scan.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "embedded/index_script_files.hpp"
#include "scripts/claude_page.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

namespace {

constexpr std::string_view kDrawingMarkers[] = {"\xF0\x9F\x8E\xA8 Claude drawing",
                                                "Claude created a drawing"};


// "scheme://host[:port]" of the Claude window's first address.
std::optional<std::string> claude_origin(const ProviderHosts& hosts) {
  auto parts = parse_origin(hosts.claude_start_url);
  if (!parts) return std::nullopt;
  std::string origin = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

}  // namespace

bool url_mentions_thread(std::string_view remote_thread_id, std::string_view url) {
  std::string id = trim_unicode(remote_thread_id);
  return url.find(id) != std::string_view::npos;
}

Result<std::string> build_claude_artifact_script(const ProviderHosts& hosts,
                                                 const std::string& remote_thread_id) {
  const auto& files = embedded::index_script_files();
  auto body = files.find("claude_artifact_scan.js");
  if (body == files.end()) return fail("the Claude drawings scan is not built in");
  // Only through the invoke function: the scan's answers are never posted raw.
  const CallOptions calls{.rejection_log = "[Orvanel] claude artifact invoke failed",
                          .raw_fallback = false,
                          .debug_tag = "[claude-artifacts] "};
  Json payload = Json::object();
  payload["remoteThreadId"] = remote_thread_id;
  return build_claude_page_script(body->second, calls, {{"PAYLOAD", payload}}, hosts);
}

bool import_wants_artifact_scan(const std::string& service,
                                const std::vector<ProviderImportTurnInput>& turns) {
  if (service != "claude") return false;
  for (const auto& turn : turns) {
    for (auto marker : kDrawingMarkers) {
      if (turn.plain_text.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

void start_claude_artifact_scan(App& app, WindowsState& windows, const std::string& remote_thread_id) {
  Platform& p = app.platform;
  if (!p.has_window(kClaudeLabel)) return;
  auto url = p.current_url(kClaudeLabel);
  if (url && url_mentions_thread(remote_thread_id, *url)) {
    if (auto script = build_claude_artifact_script(app.hosts, remote_thread_id)) {
      (void)p.eval_script(kClaudeLabel, *script);
    }
    return;
  }
  std::string id = trim_unicode(remote_thread_id);
  auto segment = provider_id_path_segment(id);
  if (!segment) return;  // names no conversation: nothing to open or to wait for
  {
    std::lock_guard lock(windows.pending_claude_artifact_scan.mu);
    windows.pending_claude_artifact_scan.remote_thread_id = id;
  }
  auto origin = claude_origin(app.hosts);
  if (!origin) return;
  (void)p.navigate(kClaudeLabel, *origin + "/chat/" + *segment);
}

}  // namespace orv

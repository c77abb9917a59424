/*
 * Looks for drawing markers in an import's turns and gets the scan script running in the Claude
 * page. The script is the embedded scan body wrapped with the conversation id as its payload. A
 * start either evaluates it at once or leaves the id in the shared WindowsState slot and
 * navigates, so the slot carries the request across the page load.
 */
#include "import/artifact_scan.hpp"

#include "commands/providers.hpp"
#include "core/text.hpp"
#include "embedded/index_script_files.hpp"
#include "scripts/claude_page.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

// Matched as exact bytes anywhere in a turn's text, so other case or spacing means no scan.
constexpr std::string_view kDrawingMarkers[] = {"\xF0\x9F\x8E\xA8 Claude drawing",
                                                "Claude created a drawing"};

}  // namespace

Result<std::string> build_claude_artifact_script(const ProviderHosts& hosts,
                                                 const std::string& remote_thread_id) {
  const auto& files = embedded::index_script_files();
  std::string_view body = embedded_text(files, "claude_artifact_scan.js");
  if (body.empty()) return fail("the Claude drawings scan is not built in");
  // Only through the invoke function: the scan's answers are never posted raw.
  const CallOptions calls{.rejection_log = "[Orvanel] claude artifact invoke failed",
                          .raw_fallback = false,
                          .debug_tag = "[claude-artifacts] "};
  Json payload = Json::object();
  payload["remoteThreadId"] = remote_thread_id;
  return build_claude_page_script(body, calls, {{"PAYLOAD", payload}}, hosts);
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
  std::string id = trim_unicode(remote_thread_id);
  auto address = conversation_address(app.hosts, kClaudeService, id);
  if (!address) return;  // names no conversation: nothing to open or to wait for
  auto url = p.current_url(kClaudeLabel);
  // This branch returns even when the script could not be built, so a page already on the
  // conversation is not navigated again.
  if (url && shows_conversation(app.hosts, kClaudeService, *url, id)) {
    if (auto script = build_claude_artifact_script(app.hosts, id)) (void)p.eval_script(kClaudeLabel, *script);
    return;
  }
  // A background scan never takes the window from a user signing in; the next import asks again.
  if (!require_not_signing_in(p, app.hosts, kClaudeService, "sync again")) return;
  {
    // Stored before navigating, because the load that follows looks here for the id. The slot
    // holds one id, so a newer request replaces a waiting one. The inner block releases the lock
    // before the navigate call.
    std::lock_guard lock(windows.pending_claude_artifact_scan.mu);
    windows.pending_claude_artifact_scan.remote_thread_id = id;
  }
  (void)p.navigate(kClaudeLabel, *address);
}

}  // namespace orv

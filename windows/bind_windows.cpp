/*
 * Fills the command table with the bodies of the provider window commands. A body reads its
 * arguments by name and hands them to the function that does the work; a few add a check or
 * reshape the answer first. The app arrives with each call, while the window state is captured by
 * reference here, so `windows` must outlive the table.
 */
#include "windows/bind_windows.hpp"

#include "commands/providers.hpp"

#include "windows/artifact_preview.hpp"
#include "windows/auth_surface.hpp"
#include "windows/page_loads.hpp"
#include "windows/service_windows.hpp"
#include "windows/window_commands.hpp"

namespace orv {

void bind_windows(BodyTable& t, WindowsState& windows) {
  t["open_service_window"] = [&windows](App& app, const CallOrigin&, const Args& a) {
    return open_service_window(app, windows, a.text("service"));
  };
  t["reveal_service_window"] = [&windows](App& app, const CallOrigin&, const Args& a) {
    return reveal_service_window(app, windows, a.text("service"));
  };
  t["hide_service_window"] = [](App& app, const CallOrigin&, const Args& a) {
    return hide_service_window(app, a.text("service"));
  };
  t["switch_tab"] = [](App& app, const CallOrigin&, const Args& a) {
    return switch_tab(app, a.text("service"));
  };
  t["set_webviews_visible"] = [](App& app, const CallOrigin&, const Args& a) {
    return set_webviews_visible(app, a.boolean("visible"));
  };
  t["sign_out_provider"] = [&windows](App& app, const CallOrigin&, const Args& a) {
    return sign_out_provider(app, windows, a.text("service"));
  };
  t["open_claude_conversation"] = [](App& app, const CallOrigin&, const Args& a) {
    return open_claude_conversation(app, a.text("remoteThreadId"));
  };
  t["reinject_thread_hide_css"] = [](App& app, const CallOrigin&, const Args& a) {
    return reinject_thread_hide_css(app, a.text("service"));
  };
  t["navigate_provider_to_new_chat"] = [](App& app, const CallOrigin&, const Args&) -> Result<Json> {
    // Its script clicks in the page: never in a sign-in page or another site.
    if (app.platform.has_window(kChatgptLabel)) {
      // With no ChatGPT window there is no page to check, so the call goes straight on. With one,
      // a page that fails the check ends the command with that error before any script runs.
      if (auto on = require_service_page(app.platform, app.hosts, kChatgptService); !on) return fail(on.error());
    }
    return navigate_provider_to_new_chat(app);
  };
  t["inject_into_service_webview"] = [](App& app, const CallOrigin&, const Args& a) {
    return inject_into_service_webview(app, a.text("service"), a.text("script"));
  };
  t["open_artifact_preview"] = [&windows](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    // The caller gets only success or the error: whatever a successful open answers is dropped and
    // JSON null goes back.
    if (auto opened = open_artifact_preview(app, windows, a.text("turnId")); !opened)
      return std::move(opened).take_error();
    return Json(nullptr);
  };
  t["close_artifact_preview"] = [&windows](App& app, const CallOrigin&, const Args&) -> Result<Json> {
    if (auto closed = close_artifact_preview(app, windows); !closed) return std::move(closed).take_error();
    return Json(nullptr);
  };
  t["report_provider_auth_surface"] = [&windows](App& app, const CallOrigin& from, const Args& a) -> Result<Json> {
    // The window the surface shows in is the one reported on, whatever the page names.
    auto own = service_of_window(from.window_label);
    // A label that belongs to no provider window gives no service, so a call from the workspace,
    // for example, ends here.
    if (!own) {
      return fail("report_provider_auth_surface refused: only a provider window reports its sign-in surface");
    }
    // Only "visible" is read from the arguments; the service comes from the calling window's
    // label, so one provider's page cannot report for the other.
    return report_provider_auth_surface(app, windows, *own, a.boolean("visible"));
  };
}

}  // namespace orv

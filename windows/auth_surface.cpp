/*
 * Reacts to a provider's login surface appearing or disappearing in its service window. The
 * observer script is built for one service, and report_provider_auth_surface acts on changes in
 * the reported visibility. An appearing login clears the indexed-since-auth flag, then brings the
 * window forward if its service is the active one and hides it otherwise.
 */
#include "windows/auth_surface.hpp"

#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "embedded/window_page_files.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"

namespace orv {

std::string build_auth_surface_observer_script(const std::string& service) {
  std::string_view body = embedded::window_page_files().at("auth_surface_observer.js");
  CallOptions options;
  auto script = build_page_script(body, options, {{"SERVICE", Json(service)}});
  if (script) return *script;
  // If the script cannot be built for this service, the chatgpt one is used; if that fails too,
  // the result is empty.
  auto fallback = build_page_script(body, options, {{"SERVICE", Json("chatgpt")}});
  return fallback ? *fallback : std::string();
}

Result<Json> report_provider_auth_surface(App& app, WindowsState& windows, const std::string& service,
                                          bool visible) {
  // Stores the new value and fetches the old in one atomic step, so a repeated report ends here.
  bool was = windows.auth_surface_reported.of(service).exchange(visible);
  if (was == visible) return Json(nullptr);

  Platform& p = app.platform;
  const std::string label = service_label(service);
  if (!p.has_window(label)) {
    if (service != "chatgpt") return fail(fill("service webview '{}' not found", {label}));
    if (auto built = create_chatgpt_service_webview(app, windows); !built) return std::move(built).take_error();
  }

  if (!visible) {
    say("[provider-auth] " + service + " login surface cleared; awaiting session proof");
    return Json(nullptr);
  }
  say("[provider-auth] " + service + " login surface appeared");
  app.provider_indexed_since_auth.of(service).store(false);

  const bool claude = service == "claude";
  // True when both sides agree on being Claude or not: with Claude active, "chatgpt" gives true ==
  // false, so its window stays hidden.
  const bool active = (windows.active_service == ActiveService::Claude) == claude;
  if (!active) {
    service_window_opened_for(app, service) = false;
    (void)p.hide_window(label);
    return Json(nullptr);
  }

  if (service == "chatgpt") {
    auto url = p.current_url(label);
    // Only the home page is sent on to the login address; a window already elsewhere, perhaps
    // midway through signing in, keeps its page.
    if (url && is_chatgpt_home_url(app.hosts, *url)) {
      auto login = parse_url(provider_origin(app.hosts, kChatgptService) + "/auth/login?next=%2F");
      if (!login) return fail(url_parse_error_message(std::move(login).take_error()));
      (void)p.navigate(label, serialize_url(*login));
    }
  }
  present_service_window(app, label);
  service_window_opened_for(app, service) = true;
  (void)p.show_window(label);
  (void)p.focus_window(label);
  return Json(nullptr);
}

}  // namespace orv

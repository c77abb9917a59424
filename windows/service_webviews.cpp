/*
 * Builds the two provider windows, hidden, and connects them to the rest of the app. For each one
 * the start address is checked, the options and document-start scripts are gathered, the window is
 * created, and the handlers for closing, downloads, failed loads and page loads are registered
 * under its label. Checks and scripts come before creation, so an error in them leaves no
 * half-made window. Closing a window later hides it and clears the service's opened flag in the
 * app.
 */
#include "windows/service_webviews.hpp"

#include "commands/hosts.hpp"
#include "windows/chatgpt_init.hpp"
#include "core/json.hpp"
#include "embedded/page_script_files.hpp"
#include "scripts/script_template.hpp"
#include "windows/auth_surface.hpp"
#include "windows/load_error_page.hpp"
#include "windows/page_loads.hpp"

namespace orv {

namespace {
// The address must parse as an absolute http(s) address; the text is the parser's reason.
Status check_origin(const std::string& url) {
  // These are plain text checks, and the scheme must be written in lower case.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return fail("relative URL without a base");
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return fail("unsupported scheme: " + scheme);
  if (url.size() == scheme_end + 3 || url[scheme_end + 3] == '/') return fail("empty host");
  return ok_status();
}

void register_handlers(App& app, WindowsState& windows, const std::string& label, const std::string& service) {
  // The window event handler keeps the page alive when the user closes the window; the
  // download handler comes with the workspace features.
  app.platform.set_window_event_handler(
      label, [&app, service](const std::string& l, WindowEvent& e) {
        provider_window_event_handler(app, service, l, e);
      });
  // Read once, while the window is being set up: a download handler put into the window state
  // later does not reach this window through here.
  if (windows.provider_download_handler) {
    app.platform.set_download_handler(label, windows.provider_download_handler);
  }
  install_load_error_page(app, windows, label);
  install_provider_page_handlers(app, windows, label, service);
}

// Holds what the two windows share; size, background and scripts are left to the caller.
WindowOptions provider_window(const std::string& label, const std::string& url,
                              const std::string& title) {
  WindowOptions o;
  o.label = label;
  o.url = url;
  o.app_page = false;
  o.title = title;
  o.resizable = true;
  o.decorations = true;
  o.visible = false;
  o.user_agent = kProviderUserAgent;
  return o;
}

// The provider pages' dark backgrounds: the window's first frame is not a white flash behind
// the dark workspace.
constexpr ViewColour kChatgptBackground{0x21, 0x21, 0x21};
constexpr ViewColour kClaudeBackground{0x26, 0x26, 0x24};

void add_script(WindowOptions& o, std::string script) {
  if (!script.empty()) o.init_scripts.push_back(std::move(script));
}
}  // namespace


// Returns the flag itself, so an assignment to the result changes the app's state.
bool& service_window_opened_for(App& app, const std::string& service) {
  return service == "claude" ? app.service_window_opened.claude : app.service_window_opened.chatgpt;
}


Result<std::string> passwordless_helper_script(const ProviderHosts& hosts) {
  auto source = embedded::page_script_files().at("passwordless_helper.js");
  // The page compares its host name, which carries no port.
  std::string host = hosts.claude.empty() ? std::string() : hosts.claude.front();
  // parse_origin wants a whole address, so a scheme is put in front of the bare host. A configured
  // "host:8443" becomes "host"; a text that does not parse is used unchanged.
  if (auto parts = parse_origin("https://" + host)) host = parts->host;
  return render_script(source, {{"CLAUDE_HOST", Json(host)}});
}

Status create_chatgpt_service_webview(App& app, WindowsState& windows) {
  const std::string url = app.hosts.chatgpt_start_url;
  if (auto ok = check_origin(url); !ok) return ok;
  WindowOptions o = provider_window(kChatgptLabel, url,
                                    "Orvanel Provider - ChatGPT");
  o.inner_size = Size{920, 680};
  o.background = kChatgptBackground;
  auto init = provider_init_script(app.hosts);
  if (!init) return fail(init.error());
  add_script(o, *init);
  add_script(o, build_auth_surface_observer_script("chatgpt"));
  // Handlers are registered only once the window has been created; if creation fails, its error is
  // returned and nothing is registered.
  if (auto built = app.platform.create_window(o); !built) return built;
  register_handlers(app, windows, kChatgptLabel, "chatgpt");
  return ok_status();
}

// ChatGPT comes first, and its failure stops the Claude window from being tried. A failure in the
// Claude half returns an error while the ChatGPT window stays in place.
Status create_service_webviews(App& app, WindowsState& windows) {
  if (auto chatgpt = create_chatgpt_service_webview(app, windows); !chatgpt) return chatgpt;
  const std::string url = app.hosts.claude_start_url;
  if (auto ok = check_origin(url); !ok) return ok;
  WindowOptions o = provider_window(kClaudeLabel, url,
                                    "Orvanel Provider - Claude");
  o.background = kClaudeBackground;
  auto helper = passwordless_helper_script(app.hosts);
  if (!helper) return fail(helper.error());
  add_script(o, *helper);
  add_script(o, build_auth_surface_observer_script("claude"));
  if (auto built = app.platform.create_window(o); !built) return built;
  register_handlers(app, windows, kClaudeLabel, "claude");
  // The result of this hide is the answer of the whole function, so a failure here is reported
  // although both windows exist with their handlers.
  return app.platform.hide_window(kClaudeLabel);
}

void provider_window_event_handler(App& app, const std::string& service, const std::string& label,
                                   WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested) return;
  // Without this the close would go ahead and take the page with it. The flag is cleared before
  // the hide, whose result is ignored, so the service counts as closed even if hiding fails.
  event.prevent_close = true;
  service_window_opened_for(app, service) = false;
  (void)app.platform.hide_window(label);
}

}  // namespace orv

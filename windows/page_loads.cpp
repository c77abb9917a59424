#include "windows/page_loads.hpp"

#include <chrono>
#include <mutex>

#include "commands/events.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "embedded/window_page_files.hpp"
#include "platform/main_thread.hpp"
#include "scripts/page_scripts.hpp"
#include "scripts/script_template.hpp"
#include "windows/load_error_page.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

constexpr auto kMainThreadWait = std::chrono::seconds(20);

std::string page_file(std::string_view name) {
  return std::string(embedded_text(embedded::window_page_files(), name));
}

// The scheme of an address in lower case, or empty when it has none.
std::string scheme_of(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : std::string();
}

void print_load(const char* who, PageLoadKind kind, const std::string& url) {
  say(fill("[{}] page {}: {}", {who, kind == PageLoadKind::Started ? "started" : "finished", url}));
}

void eval(App& app, const char* label, const std::string& script) {
  if (!script.empty()) (void)app.platform.eval_script(label, script);
}

void register_visit(const ProviderPageHooks& hooks, const std::string& service, const std::string& url) {
  if (hooks.register_visited_thread) hooks.register_visited_thread(service, url);
}

// A ChatGPT document that finished loading without a send script running in it replaced the
// one a reply was coming through (a load that never committed leaves that one, script and all).
// The answer may come after a send the new document took up was accepted: only what moved
// before the load finished belonged to the document that went.
void settle_if_send_script_gone(App& app, const ProviderPageHooks& hooks) {
  if (!hooks.page_left) return;
  const std::int64_t loaded_ms = now_ms_or_zero();
  app.platform.eval_script_for_result(
      kChatgptLabel, "window.__orvanelProviderBridgeActive === true",
      [page_left = hooks.page_left, loaded_ms](Result<Json> active) {
        if (!active || (active->is_boolean() && active->get<bool>())) return;
        page_left("chatgpt", loaded_ms);
      });
}

}  // namespace

void say_navigation_refused(std::string_view who, const std::string& url) {
  // The scheme only: a refused address may be a whole document or a path of the user's.
  std::string scheme = scheme_of(url);
  std::string what = scheme.empty() ? "an address without a scheme" : "a " + scheme + ": address";
  say(fill("{} refused a navigation to {}", {who, what}));
}

bool provider_navigation_allowed(App& app, const std::string& service, const NavigationRequest& request) {
  if (!request.main_frame) return true;
  // A frame's inline document; WebKitGTK does not always say that a load is a frame's, and a
  // main frame never loads this address. "about:blank" in the main frame would blank the
  // provider page: refused like every other scheme but the web's.
  if (request.url == "about:srcdoc") return true;
  std::string scheme = scheme_of(request.url);
  if (scheme != "http" && scheme != "https") {
    // A file the page made itself (an export, a generated file) arrives as a followed link to
    // its "blob:" or "data:" address: saved as a download, never shown in place of the page.
    if ((scheme == "blob" || scheme == "data") && request.link_click) {
      request.download_instead = true;
      return false;
    }
    say_navigation_refused("[provider-window] " + service, request.url);
    // A file the page made, opened in place of the page after the user's click (an export button
    // that sets the address): nothing is saved, and the user is told why. Without a click it may
    // be a frame's load, which WebKitGTK does not always tell from the page's.
    if (scheme == "blob" && request.user_gesture) {
      (void)app.platform.eval_script(service_label(service), build_page_toast_script(kFileOpenedInPlaceText));
    }
    return false;
  }
  emit_service_navigation(app, ServiceNavigationPayload{service, request.url});
  return true;
}

bool chatgpt_navigation_handler(App& app, const NavigationRequest& request) {
  return provider_navigation_allowed(app, "chatgpt", request);
}

bool claude_navigation_handler(App& app, const NavigationRequest& request) {
  return provider_navigation_allowed(app, "claude", request);
}

void chatgpt_page_load_handler(App& app, WindowsState& windows, PageLoadKind kind, const std::string& url) {
  print_load("chatgpt", kind, url);
  app.provider_page_loading.chatgpt = kind == PageLoadKind::Started;
  if (kind == PageLoadKind::Started) note_provider_page_started(windows, "chatgpt");
  if (kind != PageLoadKind::Finished) return;
  settle_if_send_script_gone(app, windows.page_hooks);
  // Each step runs whatever became of the one before. Only the navigation bar goes into a page
  // off ChatGPT's own hosts (a sign-in page, a foreign site) or into our error page: every other
  // step reads or acts on the user's ChatGPT data.
  eval(app, kChatgptLabel, nav_controls_script());
  if (note_provider_page_finished(app, windows, "chatgpt", url)) return;
  if (!on_service_hosts(app.hosts, "chatgpt", url)) return;
  eval(app, kChatgptLabel, sidebar_init_script());
  if (windows.page_hooks.pending_import_resume_script) {
    eval(app, kChatgptLabel, windows.page_hooks.pending_import_resume_script());
  }
  // A send kept for this page goes into its storage first, where the resume script finds it.
  if (windows.page_hooks.pending_bridge_handoff_script) {
    if (auto handoff = windows.page_hooks.pending_bridge_handoff_script(url)) eval(app, kChatgptLabel, *handoff);
  }
  eval(app, kChatgptLabel, pending_bridge_resume_script());
  register_visit(windows.page_hooks, "chatgpt", url);
  if (auto index = build_throttled_index_script(windows, "chatgpt")) eval(app, kChatgptLabel, *index);
}

void claude_page_load_handler(App& app, WindowsState& windows, PageLoadKind kind, const std::string& url) {
  print_load("claude", kind, url);
  app.provider_page_loading.claude = kind == PageLoadKind::Started;
  if (kind == PageLoadKind::Started) note_provider_page_started(windows, "claude");
  if (kind != PageLoadKind::Finished) return;
  eval(app, kClaudeLabel, nav_controls_script());
  if (note_provider_page_finished(app, windows, "claude", url)) return;  // as for ChatGPT above
  if (!on_service_hosts(app.hosts, "claude", url)) return;
  register_visit(windows.page_hooks, "claude", url);
  if (windows.page_hooks.claude_index_script) eval(app, kClaudeLabel, windows.page_hooks.claude_index_script());
  std::optional<std::string> import;
  {
    std::lock_guard lock(windows.pending_claude_import.mu);
    import = std::move(windows.pending_claude_import.script);
    windows.pending_claude_import.script.reset();
  }
  if (import) eval(app, kClaudeLabel, *import);

  std::optional<std::string> id;
  {
    std::lock_guard lock(windows.pending_claude_artifact_scan.mu);
    auto& slot = windows.pending_claude_artifact_scan.remote_thread_id;
    if (!slot || !shows_conversation(app.hosts, "claude", url, *slot)) return;  // a later load takes it
    id = std::move(slot);
    slot.reset();
  }
  if (!windows.page_hooks.claude_artifact_script) return;
  if (auto scan = windows.page_hooks.claude_artifact_script(*id)) eval(app, kClaudeLabel, *scan);
}

void workspace_page_load_handler(PageLoadKind kind, const std::string& url) {
  print_load("workspace", kind, url);
}

void install_provider_page_handlers(App& app, WindowsState& windows, const std::string& label, const std::string& service) {
  const bool claude = service == "claude";
  app.platform.set_navigation_handler(
      label, [&app, claude](const std::string&, const NavigationRequest& r) {
        return claude ? claude_navigation_handler(app, r) : chatgpt_navigation_handler(app, r);
      });
  app.platform.set_page_load_handler(
      label, [&app, &windows, claude](const std::string&, PageLoadKind kind, const std::string& url) {
        if (claude) {
          claude_page_load_handler(app, windows, kind, url);
        } else {
          chatgpt_page_load_handler(app, windows, kind, url);
        }
      });
}

std::string nav_controls_script() { return page_file("nav_controls.js"); }
std::string pending_bridge_resume_script() { return calling_page_script("pending_bridge_resume.js"); }

std::string build_page_toast_script(const std::string& message) {
  std::string source = page_file("page_toast.js");
  auto script = render_script(source, {{"MESSAGE", Json(message)}});
  if (script) return *script;
  auto fallback = render_script(source, {{"MESSAGE", Json("Saved")}});
  return fallback ? *fallback : std::string();
}

Result<Json> inject_into_service_webview(App& app, const std::string& service, const std::string& script) {
  const std::string label = service_label(service);
  const std::string own = service_of_window(label).value_or(kChatgptService);
  Platform& platform = app.platform;
  // Window look-ups and evaluation belong to the main thread; the task waits for them.
  auto answer = wait_on_main<Result<Json>>(platform, kMainThreadWait, [&platform, &app, label, own, script] {
    Result<Json> answer = Json("injected");
    if (!platform.has_window(label)) {
      answer = fail(fill("service webview '{}' not found", {label}));
    } else if (auto on = require_service_page(platform, app.hosts, own); !on) {
      answer = fail(on.error());
    } else if (auto ran = platform.eval_script(label, script); !ran) {
      answer = fail(window_error_text(std::move(ran).take_error()));
    }
    return answer;
  });
  if (!answer) return fail("the provider window did not answer");
  return std::move(*answer);
}

}  // namespace orv

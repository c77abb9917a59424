/*
 * Carries out the provider window commands by driving the platform directly, with the window
 * looked up again on every call. A command checks that its window exists, changes its state or
 * page, and answers JSON null or an error text. Platform failures go through window_error, while
 * unknown labels and services get texts of their own. Steps already taken are not undone when a
 * later one fails, so the order inside a command decides what a failure leaves behind.
 */
#include "windows/window_commands.hpp"

#include "commands/events.hpp"
#include "commands/providers.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/url.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

Err not_found(const std::string& label) {
  return fail(fill("service webview '{}' not found", {label}));
}

Err unsupported(const std::string& service) { return fail(fill("unsupported service: {}", {service})); }

Result<Json> done() { return Json(nullptr); }

// Takes the error out of the status, so it may be called only with one that has failed.
Err window_error(Status s) { return fail(window_error_text(std::move(s).take_error())); }

}  // namespace

// Both reads come before the first write, so a failed read leaves the target window untouched.
// Errors leave here already turned into window error text, which is why switch_tab passes them on
// without wrapping them again.
Status match_window_frame(App& app, const std::string& from, const std::string& to) {
  Platform& p = app.platform;
  auto pos = p.outer_position(from);
  if (!pos) return window_error(fail(pos.error()));
  // The page's size for the page's size: an outer size given as the inner one grows the window
  // by its frame at each match.
  auto size = p.inner_size(from);
  if (!size) return window_error(fail(size.error()));
  if (auto moved = p.set_outer_position(to, *pos); !moved) return window_error(std::move(moved));
  if (auto sized = p.set_inner_size(to, *size); !sized) return window_error(std::move(sized));
  return ok_status();
}

Result<Json> reveal_service_window(App& app, WindowsState& windows, const std::string& service) {
  if (!is_provider_service(service)) return unsupported(service);
  Platform& p = app.platform;
  const bool claude = service == "claude";
  windows.active_service = claude ? ActiveService::Claude : ActiveService::Chatgpt;

  // The two providers take turns: revealing "claude" hides the ChatGPT window if there is one, and
  // the reverse. The result of that hide does not affect the answer.
  const std::string other = claude ? "chatgpt" : "claude";
  if (p.has_window(service_label(other))) {
    service_window_opened_for(app, other) = false;
    (void)p.hide_window(service_label(other));
  }

  const std::string label = service_label(service);
  if (!p.has_window(label)) return not_found(label);
  // An address that cannot be read counts as being elsewhere, so the window is sent to the
  // provider's home page. A page on the service's own hosts is kept, and an open conversation
  // there survives the reveal.
  auto url = p.current_url(label);
  // A sign-in page stays: the user may be typing into it.
  if (!url || (!on_service_hosts(app.hosts, service, *url) && !is_sign_in_url(app.hosts, service, *url))) {
    auto home = parse_url(provider_home_address(app.hosts, service));
    if (!home) return fail(url_parse_error_message(std::move(home).take_error()));
    (void)p.navigate(label, serialize_url(*home));
  }
  present_service_window(app, label);
  return done();
}

// Needs both windows, since the one coming up takes its position and size from the one going away.
// For "claude" the ChatGPT window's frame is copied to the Claude window before either changes
// visibility.
Result<Json> switch_tab(App& app, const std::string& service) {
  Platform& p = app.platform;
  if (!p.has_window(kChatgptLabel)) return fail("chatgpt-service not found");
  if (!p.has_window(kClaudeLabel)) return fail("claude-service not found");
  std::string show, hide;
  if (service == "claude") {
    show = kClaudeLabel;
    hide = kChatgptLabel;
  } else if (service == "chatgpt") {
    show = kChatgptLabel;
    hide = kClaudeLabel;
  } else {
    return unsupported(service);
  }
  if (auto matched = match_window_frame(app, hide, show); !matched) {
    return std::move(matched).take_error();
  }
  // Showing comes before hiding: if the show fails, the command returns with the old window still
  // up. The tab event follows once both steps have worked, so listeners do not hear of a switch
  // that failed.
  if (auto shown = p.show_window(show); !shown) return window_error(std::move(shown));
  if (auto hidden = p.hide_window(hide); !hidden) return window_error(std::move(hidden));
  emit_service_tab_changed(app, ServiceTabPayload{service});
  return done();
}

Result<Json> hide_service_window(App& app, const std::string& service) {
  const std::string label = service_label(service);
  if (!app.platform.has_window(label)) return not_found(label);
  service_window_opened_for(app, service) = false;
  if (auto hidden = app.platform.hide_window(label); !hidden) return window_error(std::move(hidden));
  return done();
}

// Both windows are checked before either is touched, so a missing one changes nothing. After that
// ChatGPT goes first, and a failure there returns before Claude is reached.
Result<Json> set_webviews_visible(App& app, bool visible) {
  Platform& p = app.platform;
  if (!p.has_window(kChatgptLabel)) return fail("chatgpt-service not found");
  if (!p.has_window(kClaudeLabel)) return fail("claude-service not found");
  for (const char* label : {kChatgptLabel, kClaudeLabel}) {
    Status s = visible ? p.show_window(label) : p.hide_window(label);
    if (!s) return window_error(std::move(s));
  }
  return done();
}

// A missing Claude window or an id that is_provider_conversation rejects is answered with null,
// the same as success, and nothing is navigated.
Result<Json> open_claude_conversation(App& app, const std::string& remote_thread_id) {
  Platform& p = app.platform;
  if (!p.has_window(kClaudeLabel)) return done();
  std::string id = trim_unicode(remote_thread_id);
  if (!is_provider_conversation(id)) return done();
  std::string current;
  if (auto url = p.current_url(kClaudeLabel)) current = *url;
  // The id goes into the address as one path segment, so it can never reach another path.
  auto address = conversation_address(app.hosts, kClaudeService, id);
  if (!address) return fail(address.error());
  // Takes what follows the last slash: an address ending in "/chat/x" gives "x".
  const std::string segment = address->substr(address->rfind('/') + 1);
  // Looks for the id both as given and as written in the built address, since the two may differ
  // by escaping. A match means the conversation is taken as open, and the page is not loaded
  // again.
  if (current.find(id) != std::string::npos || current.find(segment) != std::string::npos) {
    return done();
  }
  auto target = parse_url(*address);
  if (!target) return fail(url_parse_error_message(std::move(target).take_error()));
  // Loading from now on, before the web view says it started: an import asked for next waits
  // for this page.
  app.provider_page_loading.claude = true;
  if (auto went = p.navigate(kClaudeLabel, serialize_url(*target)); !went) {
    // No page is coming after a failed navigation, so the mark is taken back; left set, it would
    // keep an import waiting.
    app.provider_page_loading.claude = false;
    return window_error(std::move(went));
  }
  return done();
}

// Signs out by loading the provider's own logout page, so null means the navigation was accepted,
// not that the session has ended. A missing ChatGPT window is built for the purpose, while any
// other missing window is an error.
Result<Json> sign_out_provider(App& app, WindowsState& windows, const std::string& service) {
  Platform& p = app.platform;
  const std::string label = service_label(service);
  if (!p.has_window(label)) {
    if (service != "chatgpt") return not_found(label);
    if (auto built = create_chatgpt_service_webview(app, windows); !built) return std::move(built).take_error();
  }
  // Cleared before the address is built and not set again if a later step fails.
  app.provider_indexed_since_auth.of(service).store(false);
  std::string address =
      provider_origin(app.hosts, service) + (service == kClaudeService ? "/logout" : "/auth/logout");
  auto target = parse_url(address);
  if (!target) return fail(url_parse_error_message(std::move(target).take_error()));
  if (auto went = p.navigate(label, serialize_url(*target)); !went) return window_error(std::move(went));
  (void)p.show_window(label);
  (void)p.focus_window(label);
  return done();
}

Result<Json> navigate_provider_to_new_chat(App& app) {
  if (!app.platform.has_window(kChatgptLabel)) return fail("ChatGPT webview not found");
  // The answer tells whether the platform took the script; what the script finds in the page is
  // not reported.
  if (auto ran = app.platform.eval_script(kChatgptLabel, new_chat_script()); !ran) {
    return window_error(std::move(ran));
  }
  return done();
}

// Services other than "chatgpt" get null with nothing run, so a caller need not check the service
// first.
Result<Json> reinject_thread_hide_css(App& app, const std::string& service) {
  if (service != "chatgpt") return done();
  if (!app.platform.has_window(kChatgptLabel)) return not_found(kChatgptLabel);
  if (auto ran = app.platform.eval_script(kChatgptLabel, sidebar_init_script()); !ran) {
    return window_error(std::move(ran));
  }
  return done();
}

}  // namespace orv

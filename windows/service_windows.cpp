/*
 * Brings a provider's window to the user, and holds the address checks and page scripts used
 * around it. open_service_window makes sure the window exists, decides from its current address
 * whether to keep the page or load the provider's home page, places it through
 * present_service_window, then shows and focuses it. The checks read the window's address afresh
 * on each call, so an answer holds only for that moment. Script texts come from the embedded page
 * files, except the ChatGPT listing, which a hook in WindowsState supplies.
 */
#include "windows/service_windows.hpp"

#include "commands/hosts.hpp"
#include "commands/providers.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "embedded/window_page_files.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_webviews.hpp"
#include "windows/workspace_window.hpp"

namespace orv {

namespace {

// Copies the embedded text into a string of its own, so a caller may edit it, as
// build_throttled_index_script does.
std::string page_file(std::string_view name) {
  return std::string(embedded_text(embedded::window_page_files(), name));
}

std::string not_found(const std::string& label) {
  return fill("service webview '{}' not found", {label});
}

}  // namespace

std::string service_title(const std::string& service) {
  return std::string("Orvanel Provider - ") + provider_name(service);
}

bool is_sign_in_url(const ProviderHosts& hosts, const std::string& service, std::string_view url) {
  return origin_on_hosts(url, service_sign_in_hosts(hosts, service), hosts.schemes);
}

bool on_service_hosts(const ProviderHosts& hosts, const std::string& service, std::string_view url) {
  return origin_on_hosts(url, service_hosts(hosts, service), hosts.schemes);
}

Status require_service_page(const Platform& p, const ProviderHosts& hosts, const std::string& service) {
  auto url = p.current_url(service_label(service));
  // A window whose address cannot be read fails as well: nothing then shows that it is on the
  // provider's page.
  if (url && on_service_hosts(hosts, service, *url)) return ok_status();
  const std::string name = provider_name(service);
  return fail("The " + name + " window is not showing " + name + ": open " + name + " there, then try again.");
}

Status require_not_signing_in(const Platform& p, const ProviderHosts& hosts, const std::string& service,
                              const std::string& then) {
  auto url = p.current_url(service_label(service));
  // The default is the reverse of require_service_page: without an address no sign-in is known to
  // be under way, so the caller may go on.
  if (!url || !is_sign_in_url(hosts, service, *url)) return ok_status();
  const std::string name = provider_name(service);
  return fail("Finish signing in to " + name + " in the " + name + " window first, then " + then + ".");
}

bool is_chatgpt_home_url(const ProviderHosts& hosts, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->has_authority) return false;
  return on_service_hosts(hosts, "chatgpt", url) && parsed->path == "/";
}

std::string window_error_text(const Err& error) { return error.text; }
std::string url_parse_error_message(const Err& error) { return error.text; }

std::string min_height_snippet() { return page_file("min_height.js"); }
std::string sidebar_init_script() { return page_file("sidebar_init.js"); }
std::string new_chat_script() { return calling_page_script("new_chat.js"); }

std::string calling_page_script(std::string_view file_name) {
  // A script that cannot be built comes back as an empty string, without the reason.
  auto script = build_page_script(page_file(file_name), CallOptions{}, {});
  return script ? *script : std::string();
}

Result<std::string> build_throttled_index_script(WindowsState& windows, const std::string& service) {
  // Calling an empty std::function throws, so an unset hook is turned into an error text first.
  if (!windows.page_hooks.chatgpt_index_script) {
    return fail("the ChatGPT conversation listing is not available");
  }
  auto listing = windows.page_hooks.chatgpt_index_script(service);
  if (!listing) return listing;
  std::string wrapper = page_file("index_throttle.js");
  const std::string marker = "/*__LISTING__*/";
  auto at = wrapper.find(marker);
  // Without this check replace would throw, because npos lies past the end of the text.
  if (at == std::string::npos) return fail("the listing wrapper has no place for the listing");
  wrapper.replace(at, marker.size(), *listing);
  return wrapper;
}

void present_service_window(App& app, const std::string& label) {
  Platform& p = app.platform;
  // The flag is cleared here because the window is about to go behind the workspace; a caller that
  // then brings it to the front has to set it afterwards.
  if (label == kClaudeLabel) app.service_window_opened.claude = false;
  if (label == kChatgptLabel) app.service_window_opened.chatgpt = false;
  if (!p.has_window(kWorkspaceLabel)) {
    (void)p.set_outer_position(label, kFallbackPlace);
    (void)p.set_inner_size(label, kFallbackSize);
    (void)p.show_window(label);
    (void)p.unminimize_window(label);
    return;
  }
  (void)park_window_behind_workspace(app, label);
  (void)p.show_window(label);
  (void)p.unminimize_window(label);
  // Showing the workspace after the provider and focusing it puts it on top again.
  (void)p.show_window(kWorkspaceLabel);
  (void)p.focus_window(kWorkspaceLabel);
}

Result<Json> open_service_window(App& app, WindowsState& windows, const std::string& service) {
  Platform& p = app.platform;
  const std::string label = service_label(service);
  if (!p.has_window(label)) {
    // Only the ChatGPT window is built on demand; for another service a missing window is an
    // error.
    if (service != "chatgpt") return fail(not_found(label));
    if (auto built = create_chatgpt_service_webview(app, windows); !built) return std::move(built).take_error();
  }

  bool sign_in = false;
  bool kept = false;
  if (auto url = p.current_url(label)) {
    if (is_sign_in_url(app.hosts, service, *url)) {
      sign_in = kept = true;
    } else if (on_service_hosts(app.hosts, service, *url)) {
      kept = true;
    }
  }
  if (!kept) {
    std::string home = provider_home_address(app.hosts, service);
    auto parsed = parse_url(home);
    if (!parsed) return fail(url_parse_error_message(std::move(parsed).take_error()));
    // A failure here returns before the window is retitled, moved or shown.
    if (auto went = p.navigate(label, serialize_url(*parsed)); !went) {
      return fail(window_error_text(std::move(went).take_error()));
    }
  } else {
    (void)p.eval_script(label, min_height_snippet());
  }

  (void)p.set_title(label, service_title(service));
  (void)p.unminimize_window(label);
  // This leaves the workspace on top and clears the opened flag, so setting the flag and the last
  // show and focus must come after it.
  present_service_window(app, label);
  service_window_opened_for(app, service) = true;
  (void)p.show_window(label);
  (void)p.focus_window(label);

  // Only into a ChatGPT page: a page being sent home still shows the other site until it goes.
  if (service == "chatgpt" && kept && !sign_in) {
    (void)p.eval_script(label, sidebar_init_script());
    // A listing that cannot be built is skipped, and the window still counts as opened.
    if (auto index = build_throttled_index_script(windows, "chatgpt")) (void)p.eval_script(label, *index);
  }
  return Json(nullptr);
}

}  // namespace orv

/*
 * Shows a page of our own where a provider page failed to load, and tracks for each service
 * whether its provider is unreachable. A failed load sets flags in the shared window state; the
 * notes of started and finished loads then tell the failed load's own finish from the error
 * page's, and recognise the provider's page when it comes back, which clears the state. The flags
 * are the only record of how far a failure has got, so the notes must come in the order of the
 * loads. The workspace hears of changes through events.
 */
#include "windows/load_error_page.hpp"

#include "commands/events.hpp"
#include "commands/hosts.hpp"
#include "commands/providers.hpp"
#include "core/console.hpp"
#include "embedded/window_page_files.hpp"

namespace orv {

namespace {

// Each character of the input is looked at once, so the ampersands this adds are not escaped
// again: a<b&c becomes a&lt;b&amp;c.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Fills each {{name}} marker in the page with the text, escaped first because addresses and
// failure messages come from outside and would otherwise be read as markup.
void put(std::string& page, const std::string& name, const std::string& text) {
  const std::string marker = "{{" + name + "}}";
  const std::string escaped = escape_html(text);
  // The search goes on behind the inserted text, so a text that contains its own marker is not
  // replaced again and cannot loop for ever.
  for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + escaped.size())) {
    page.replace(at, marker.size(), escaped);
  }
}

}  // namespace

std::string provider_error_page(const LoadFailure& failure) {
  std::string page(embedded::window_page_files().at("provider_error_page.html"));
  put(page, "HEADLINE", "This page could not be loaded");
  put(page, "ADDRESS", failure.url);
  put(page, "REASON", failure.tls
                          ? "A secure connection to this site could not be established."
                          : "The site could not be reached. Check your connection, then retry.");
  put(page, "DETAIL", failure.message);
  return page;
}

namespace {

// Hands back a reference, so callers read and set the flag through the same call. Any service
// other than Claude's uses the ChatGPT flag.
bool& flag(ServiceWindowFlags& flags, const std::string& service) {
  return service == kClaudeService ? flags.claude : flags.chatgpt;
}


}  // namespace

std::string provider_unreachable_text(const std::string& service, bool tls) {
  const std::string name = provider_name(service);
  if (tls) return "A secure connection to " + name + " could not be established. Retry in the " + name + " window once it can.";
  return name + " cannot be reached. Check your connection, then open the " + name + " window and press Retry there.";
}

std::optional<std::string> remind_provider_unreachable(App& app, WindowsState& windows, const std::string& service) {
  if (!flag(windows.provider_unreachable, service)) return std::nullopt;
  const bool tls = flag(windows.provider_unreachable_tls, service);
  // The address is the one the window holds now, which may differ from the one that failed; when
  // the window has none, the event carries an empty text.
  auto url = app.platform.current_url(service == kClaudeService ? kClaudeLabel : kChatgptLabel);
  emit_provider_unreachable(app, service, url ? *url : std::string(), tls);
  return provider_unreachable_text(service, tls);
}

std::string provider_elsewhere_text(const ProviderHosts& hosts, const std::string& service, const std::string& url) {
  const std::string name = provider_name(service);
  // Sign-in hosts are tried first, since such a page is a step towards the provider and not a
  // wrong site.
  if (origin_on_hosts(url, service_sign_in_hosts(hosts, service), hosts.schemes)) {
    return "The " + name + " window shows a sign-in page: sign in there to reach " + name + ".";
  }
  auto origin = parse_origin(url);
  // Host "portal" with port 8080 reads "portal:8080", without a port just "portal". An address
  // that does not parse is called "another site".
  std::string site = origin ? origin->host + (origin->port.empty() ? "" : ":" + origin->port) : std::string("another site");
  return "The " + name + " window shows another site (" + site + "), not " + name + ": go back to " + name +
         " there, or check your connection.";
}

// Counts only while an error page is awaited; a start at any other time leaves the flags alone.
void note_provider_page_started(WindowsState& windows, const std::string& service) {
  if (flag(windows.provider_error_page_pending, service)) flag(windows.provider_error_page_started, service) = true;
}

bool note_provider_page_finished(App& app, WindowsState& windows, const std::string& service,
                                 const std::string& url) {
  // The failed load itself finishes first, without an address when nothing stood in the window
  // before, else at the address of the page that stood there (our error page, when a load from
  // it failed again); the error page's own load starts and finishes after it.
  if (url.empty()) return flag(windows.provider_unreachable, service);
  // After a failure, pending is true and started false. The failed load's finish leaves both as
  // they are; the error page's start sets started, and its finish clears the two. Both finishes
  // answer true, so the caller puts no provider scripts into the page.
  if (flag(windows.provider_error_page_pending, service)) {
    if (!flag(windows.provider_error_page_started, service)) return true;
    flag(windows.provider_error_page_pending, service) = false;
    flag(windows.provider_error_page_started, service) = false;
    return true;
  }
  // Only a page of the provider's own that loaded ends it: a load that merely started may fail
  // again, and any network (a captive portal's, a hotel's sign-in) can serve some other page.
  if (!flag(windows.provider_unreachable, service)) return false;
  if (!origin_on_hosts(url, service_hosts(app.hosts, service), app.hosts.schemes)) {
    emit_provider_page_elsewhere(app, service, url, provider_elsewhere_text(app.hosts, service, url));
    return false;
  }
  // Being unreachable ends here alone, once a page on the service's own hosts has finished; the
  // next finished load then leaves at the check above without a second event.
  emit_provider_reachable(app, service, url);
  flag(windows.provider_unreachable, service) = false;
  flag(windows.provider_unreachable_tls, service) = false;
  return false;
}

// The handler keeps references to the app and the window state, so both must outlive it. The text
// it returns is the page to show for the failed load.
void install_load_error_page(App& app, WindowsState& windows, const std::string& label) {
  app.platform.set_load_failed_handler(
      label, [&app, &windows](const std::string& window, const LoadFailure& failure) -> std::optional<std::string> {
        say("[provider-window] " + window + " could not load " + failure.url + ": " + failure.message);
        const std::string service = service_of_window(window).value_or(kChatgptService);
        flag(windows.provider_unreachable, service) = true;
        flag(windows.provider_unreachable_tls, service) = failure.tls;
        flag(windows.provider_error_page_pending, service) = true;
        // An earlier error page may have started without finishing. Were its mark kept, this
        // failure's own finish would pass for the error page's and end the wait too early.
        flag(windows.provider_error_page_started, service) = false;
        // The provider window is usually behind the workspace: the workspace says it too.
        emit_provider_unreachable(app, service, failure.url, failure.tls);
        if (windows.page_hooks.page_unreachable) windows.page_hooks.page_unreachable(service);
        return provider_error_page(failure);
      });
}

}  // namespace orv

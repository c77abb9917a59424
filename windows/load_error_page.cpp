#include "windows/load_error_page.hpp"

#include "commands/providers.hpp"
#include "core/console.hpp"
#include "embedded/window_page_files.hpp"

namespace orv {

namespace {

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

void put(std::string& page, const std::string& name, const std::string& text) {
  const std::string marker = "{{" + name + "}}";
  const std::string escaped = escape_html(text);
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

void install_load_error_page(App& app, const std::string& label) {
  app.platform.set_load_failed_handler(
      label, [&app](const std::string& window, const LoadFailure& failure) -> std::optional<std::string> {
        say("[provider-window] " + window + " could not load " + failure.url + ": " + failure.message);
        // The provider window is usually behind the workspace: the workspace says it too.
        Json payload = Json::object();
        payload["service"] = service_of_window(window).value_or(kChatgptService);
        payload["url"] = failure.url;
        payload["tls"] = failure.tls;
        (void)app.platform.emit(kWorkspaceLabel, "provider-unreachable", payload);
        return provider_error_page(failure);
      });
}

}  // namespace orv

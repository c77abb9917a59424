#pragma once
// The two provider windows: the ChatGPT and Claude web apps, each in a web view of its own,
// built hidden at start-up and hidden again (never destroyed) when the user closes them.
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

inline constexpr const char* kProviderUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.6 Safari/605.1.15";

// The provider's flag in app.service_window_opened: "claude", else ChatGPT.
bool& service_window_opened_for(App& app, const std::string& service);

Status create_chatgpt_service_webview(App& app, WindowsState& windows);
Status create_service_webviews(App& app, WindowsState& windows);
void provider_window_event_handler(App& app, const std::string& service, const std::string& label,
                                   WindowEvent& event);

// Document-start scripts of the provider pages (the ChatGPT window's own is
// provider_init_script, windows/chatgpt_init.hpp; the sign-in observer's is in
// windows/auth_surface.hpp). An empty text installs nothing.
Result<std::string> passwordless_helper_script(const ProviderHosts& hosts);

}  // namespace orv

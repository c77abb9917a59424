#pragma once
// What the provider windows do around their page loads: the navigation rule (web pages only,
// each one reported to the workspace), the scripts every finished load gets again, and the
// small script builders and the injection command that put scripts into the provider pages.
#include <string>
#include <string_view>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"
#include "windows/state.hpp"

namespace orv {

// Main-frame loads must be http or https; each allowed one is announced as
// "service-navigation". Sub-frame loads, and the about:blank and about:srcdoc documents that
// frames hold, pass without a report.
bool provider_navigation_allowed(App& app, const std::string& service, const NavigationRequest& request);
// Says on the console that a window kept its page: "<who> refused a navigation to a <scheme>:
// address" (the scheme only). What a test that waits out a refusal waits for.
void say_navigation_refused(std::string_view who, const std::string& url);
bool chatgpt_navigation_handler(App& app, const NavigationRequest& request);
bool claude_navigation_handler(App& app, const NavigationRequest& request);

void chatgpt_page_load_handler(App& app, WindowsState& windows, PageLoadKind kind, const std::string& url);
void claude_page_load_handler(App& app, WindowsState& windows, PageLoadKind kind, const std::string& url);
void workspace_page_load_handler(PageLoadKind kind, const std::string& url);

// Registers the navigation and page-load handlers of a provider window.
void install_provider_page_handlers(App& app, WindowsState& windows, const std::string& label, const std::string& service);

std::string nav_controls_script();
std::string pending_bridge_resume_script();
// The message shown for 4000 ms at the bottom of the page, as text.
std::string build_page_toast_script(const std::string& message);

// The notice of a page that opened a file it made ("blob:") in its own place by script.
inline constexpr const char* kFileOpenedInPlaceText =
    "Download blocked: the page tried to open a file it made in place of itself. Use the page's own "
    "download button or link to save the file.";

// Evaluates the script in the service's page ("claude", else ChatGPT) and answers "injected";
// runs as a task and hands the evaluation to the main thread.
Result<Json> inject_into_service_webview(App& app, const std::string& service, const std::string& script);

}  // namespace orv

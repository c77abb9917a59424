#pragma once
// Bringing a provider window forward for the user, parking one behind the workspace, and the
// small helpers about provider addresses that the window commands share.
#include <string>
#include <string_view>

#include "commands/app.hpp"
#include "commands/providers.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"
#include "windows/state.hpp"

namespace orv {

// Where a provider window goes when there is no workspace window, in physical pixels.
inline constexpr Point kFallbackPlace{260, 160};
inline constexpr Size kFallbackSize{920, 680};

// The title of the service's window: "claude" names Claude; every other text ChatGPT.
std::string service_title(const std::string& service);

// Host tests: a page belongs to a host when its host equals an entry or ends with "." and it
// (and the port matches); never by a mere substring.
// A sign-in page of the service's own sign-in hosts.
bool is_sign_in_url(const ProviderHosts& hosts, const std::string& service, std::string_view url);
bool on_service_hosts(const ProviderHosts& hosts, const std::string& service, std::string_view url);
// Nothing that names the user's conversations goes into a provider window that shows another
// site: ok when the service's window shows a page of the service's own hosts, else "The ChatGPT
// window is not showing ChatGPT: open ChatGPT there, then try again." (Claude alike).
Status require_service_page(const Platform& p, const ProviderHosts& hosts, const std::string& service);
// While the service's window shows one of the service's sign-in pages the user is typing into it:
// nothing may navigate the window then. Fails with "Finish signing in to ChatGPT in the ChatGPT
// window first, then {then}." (Claude alike); ok for any other page.
Status require_not_signing_in(const Platform& p, const ProviderHosts& hosts, const std::string& service,
                              const std::string& then);

// A ChatGPT page whose path is exactly "/".
bool is_chatgpt_home_url(const ProviderHosts& hosts, std::string_view url);

// The toolkit's and the URL reader's texts, unchanged.
std::string window_error_text(const Err& error);
std::string url_parse_error_message(const Err& error);

// Page scripts of the provider windows: plain texts, and the new-chat step, which calls the
// native side through the calling piece.
std::string min_height_snippet();
std::string sidebar_init_script();
std::string new_chat_script();

// A provider-window script of windows/pages/ that calls the native side: the calling piece,
// then the file, in one function.
std::string calling_page_script(std::string_view file_name);

// The ChatGPT listing wrapped so it runs at most once every 30000 ms in one document, or the
// listing's build error.
Result<std::string> build_throttled_index_script(WindowsState& windows, const std::string& service);

// Shows the service's window in front of the workspace for the user: keeps a sign-in or
// provider page, else loads the service's home page; null or the error text.
Result<Json> open_service_window(App& app, WindowsState& windows, const std::string& service);
// Parks the window behind the workspace, which keeps the focus; never fails.
void present_service_window(App& app, const std::string& label);

}  // namespace orv

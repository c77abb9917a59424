#pragma once
// Our own page in a provider window whose page could not be loaded (offline, a name that does
// not resolve, a refused connection, a certificate problem): the address, the reason and a
// Retry that loads the address again, in place of the web view's raw error text.
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "platform/platform.hpp"
#include "windows/state.hpp"

namespace orv {

std::string provider_error_page(const LoadFailure& failure);

// Registers the page for the window's failed loads.
void install_load_error_page(App& app, WindowsState& windows, const std::string& label);

// What the user reads while a provider's page cannot be reached.
std::string provider_unreachable_text(const std::string& service, bool tls);

// While the service's window shows the error page: says so again to the workspace (which may
// have missed it while it started) and answers the text; nullopt while the page is the
// provider's own.
std::optional<std::string> remind_provider_unreachable(App& app, WindowsState& windows,
                                                       const std::string& service);

// What the workspace says of a provider window that loaded a page off the provider's hosts while
// the provider could not be reached: a sign-in page of the service asks to sign in there; any
// other names the site the window shows.
std::string provider_elsewhere_text(const ProviderHosts& hosts, const std::string& service, const std::string& url);

// A load of the service's window started (the error page's own among them).
void note_provider_page_started(WindowsState& windows, const std::string& service);

// A finished load of the service's window: the error page's own; a page of the provider's,
// which ends the unreachable state and tells the workspace so; or, while unreachable, another
// page, which the workspace hears of ("provider-page-elsewhere") and which ends nothing. Answers
// true for the error page.
bool note_provider_page_finished(App& app, WindowsState& windows, const std::string& service,
                                 const std::string& url);

}  // namespace orv

#pragma once
// Our own page in a provider window whose page could not be loaded (offline, a name that does
// not resolve, a refused connection, a certificate problem): the address, the reason and a
// Retry that loads the address again, in place of the web view's raw error text.
#include <string>

#include "commands/app.hpp"
#include "platform/platform.hpp"

namespace orv {

std::string provider_error_page(const LoadFailure& failure);

// Registers the page for the window's failed loads.
void install_load_error_page(App& app, const std::string& label);

}  // namespace orv

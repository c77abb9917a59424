#pragma once
// The ChatGPT window's document-start script.
#include <string>

#include "commands/hosts.hpp"
#include "core/result.hpp"

namespace orv {

// The ChatGPT window's document-start script: it keeps the conversation JSON the page loads,
// imports new captures silently and installs the page helpers (window.__orvanel).
Result<std::string> provider_init_script(const ProviderHosts& hosts);

}  // namespace orv

#pragma once
// Bodies of the provider-import commands whose rules live in this folder.
#include "commands/body.hpp"

namespace orv {

void bind_import(BodyTable& table);

// The service whose pages a window shows: "chatgpt", "claude", or none for any other window.
std::optional<std::string> service_of_window(const std::string& window_label);

}  // namespace orv

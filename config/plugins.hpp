#pragma once
// The plug-in commands the program's own pages use, behind the access table.
#include <string>

#include "commands/app.hpp"
#include "platform/platform.hpp"

namespace orv {

// Answers one page call whose name begins "plugin:": refused by the access table, or run by the
// plug-in's handler, or "plugin {} not found" for a plug-in that is not registered, or
// "Command {} not found" for a command a registered plug-in does not have. Always answers.
void handle_plugin_call(App& app, PageCall call);

// The link opener's rule: the opener's own pattern, then the scheme rule of open_external
// ("http", "https", "mailto"). Error texts are for the page.
Status check_link_to_open(const std::string& url);

}  // namespace orv

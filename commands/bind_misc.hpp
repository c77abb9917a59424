#pragma once
// The small commands: the debug log, preferences, links, the clipboard and window dragging.
#include "commands/body.hpp"

namespace orv {

// Binds debug_log, get_preference, save_preference, open_external, copy_to_clipboard and
// start_root_dragging.
void bind_misc(BodyTable& table);

// The address open_external hands to the system for this text, or the text it answers.
Result<std::string> checked_external_link(const std::string& text);

}  // namespace orv

#pragma once
// The application data folder: the one that holds "orvanel.sqlite", the debug log and the
// preferences. Start-up sets it once; the first value stays, later ones are dropped. Any thread.
#include <optional>
#include <string>

namespace orv {

// true when this call fixed the folder; false when it was already set (or the path is empty).
bool set_app_data_dir(const std::string& dir);
// None until start-up has set it.
std::optional<std::string> app_data_dir();

}  // namespace orv

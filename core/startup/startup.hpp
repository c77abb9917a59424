#pragma once
// Start-up: the data folder and the database, the main window and the provider windows beside
// it, and the run and window events that follow.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {


Status app_setup(App& app);
Status ensure_workspace_shell_window(App& app);
void on_workspace_window_event(App& app, WindowEvent& event);
void handle_run_event(App& app, const RunEvent& event);
void park_provider_windows(App& app);
// Files dragged onto the workspace window reach its page as the events "orvanel://drag-enter",
// "orvanel://drag-leave" and "orvanel://drag-drop", each with {"paths": [...]}.
void emit_file_drag_event(App& app, const FileDragEvent& event);
std::string workspace_init_script();
// Where the workspace page may go: its own files, and blob:/data:/about: documents in frames.
bool workspace_navigation_allowed(const std::string& url);
// The page API scripts every workspace document gets before workspace_init_script.
void set_workspace_page_scripts(std::vector<std::string> scripts);

// The folder that holds the database, the backups, the preferences and the debug log.
std::string app_data_dir_for(const Platform& platform);

// 32-bit signed addition that stays at the bounds instead of wrapping.
inline std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(sum);
}

}  // namespace orv

#pragma once
// The main window `workspace-shell`: building it, where its page may navigate, the files
// dragged onto it, its window events, and the provider windows parked behind it.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

Status ensure_workspace_shell_window(App& app, WindowsState& windows);
void on_workspace_window_event(App& app, WindowEvent& event);
void park_provider_windows(App& app);
// Files dragged onto the workspace window reach its page as the events "orvanel://drag-enter",
// "orvanel://drag-leave" and "orvanel://drag-drop", each with {"paths": [...]}; a drop's
// paths are recorded in the windows' dropped paths, the only files read_dropped_file reads.
void emit_file_drag_event(App& app, WindowsState& windows, const FileDragEvent& event);
std::string workspace_init_script();
// Where the workspace page may go: its own files, and blob:/data:/about: documents in frames.
bool workspace_navigation_allowed(const std::string& url);

// 32-bit signed addition that stays at the bounds instead of wrapping.
inline std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(sum);
}

// A parked provider window lies this far inside the workspace's outer rectangle on every side,
// its frame included, so the workspace covers all of it.
inline constexpr int kParkInset = 16;
inline Point parked_position(Point workspace) {
  return Point{saturating_add(workspace.x, kParkInset), saturating_add(workspace.y, kParkInset)};
}

// Places the window wholly behind the workspace (inside its outer rectangle, its own frame
// counted); false when the workspace's geometry is not known.
bool park_window_behind_workspace(App& app, const std::string& label);
// The workspace's close hides the provider windows parked behind it; one the user opened on
// purpose stays.
void hide_parked_provider_windows(App& app);

}  // namespace orv

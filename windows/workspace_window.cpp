/*
 * Builds the main workspace window and ties its events to the rest of the app. Creation comes
 * first, then the handlers for window events, navigation, page loads and file drags. Moving or
 * resizing the workspace parks the visible provider windows behind it again, and closing it hides
 * them along with the workspace. Windows marked as opened are left out of both, so the opened
 * flags in the app decide which windows follow the workspace.
 */
#include "windows/workspace_window.hpp"

#include <algorithm>
#include <filesystem>

#include "commands/events.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "windows/page_loads.hpp"
#include "windows/service_webviews.hpp"

namespace orv {

// Fills in just what is absent: an invoke function already on the page's object is kept. An error
// is caught and logged to the page's console.
std::string workspace_init_script() {
  return R"JS((function () {
  try {
    var internals = window.__ORVANEL_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') {
      window.__ORVANEL__ = window.__ORVANEL__ || {};
      window.__ORVANEL__.core = window.__ORVANEL__.core || {};
      if (typeof window.__ORVANEL__.core.invoke !== 'function') {
        window.__ORVANEL__.core.invoke = internals.invoke;
      }
    }
  } catch (error) {
    console.error('[Orvanel] workspace init bridge failed:', error);
  }
})();)JS";
}

bool workspace_navigation_allowed(const std::string& url) {
  // The workspace shows only its own files; frames may hold blob: and data: documents (an
  // artifact runs in a preview window of its own, never here). A file dropped on the window or
  // a link that escaped the page never replaces the workspace.
  auto starts = [&](const char* prefix) { return url.rfind(prefix, 0) == 0; };
  return starts("orvanel://app/") || url == "orvanel://app" || starts("blob:") ||
         starts("data:") || url == "about:blank" || url == "about:srcdoc";
}

// Can be called repeatedly: an existing window is left as it is, handlers included. The handlers
// hold references to the app and the windows state, so both must outlive the window's events.
Status ensure_workspace_shell_window(App& app, WindowsState& windows) {
  if (app.platform.has_window(kWorkspaceLabel)) return ok_status();
  WindowOptions o;
  o.label = kWorkspaceLabel;
  o.url = "index.html?workspace=local-first";
  o.app_page = true;
  o.title = "Orvanel Local Workspace";
  o.inner_size = Size{1440, 940};
  o.min_size = Size{1100, 760};
  o.resizable = true;
  o.visible = true;
  o.centered = true;
  o.init_scripts = app.workspace_page_scripts;
  // Added to the window's own copy of the list, after the app's scripts, so the app's list does
  // not grow.
  o.init_scripts.push_back(workspace_init_script());
  if (auto built = app.platform.create_window(o); !built) return built;
  app.platform.set_window_event_handler(
      kWorkspaceLabel, [&app](const std::string&, WindowEvent& e) { on_workspace_window_event(app, e); });
  app.platform.set_navigation_handler(kWorkspaceLabel, [](const std::string&, const NavigationRequest& r) {
    if (workspace_navigation_allowed(r.url)) return true;
    say_navigation_refused("[workspace]", r.url);
    return false;
  });
  app.platform.set_page_load_handler(kWorkspaceLabel, [](const std::string&, PageLoadKind kind,
                                                          const std::string& url) {
    workspace_page_load_handler(kind, url);
  });
  app.platform.set_file_drag_handler(kWorkspaceLabel, [&app, &windows](const std::string&, const FileDragEvent& e) {
    emit_file_drag_event(app, windows, e);
  });
  return ok_status();
}

void emit_file_drag_event(App& app, WindowsState& windows, const FileDragEvent& event) {
  const char* name = event.kind == FileDragEvent::Kind::Entered ? "orvanel://drag-enter"
                     : event.kind == FileDragEvent::Kind::Left  ? "orvanel://drag-leave"
                                                                : "orvanel://drag-drop";
  // A drop's paths are recorded before the page is told, so a read the page asks for on hearing
  // the event finds them there. Paths that merely hover are not recorded. The lock ends with this
  // block and is not held while the event goes out.
  if (event.kind == FileDragEvent::Kind::Dropped) {
    std::lock_guard lock(windows.dropped_paths.mu);
    windows.dropped_paths.paths.insert(event.paths.begin(), event.paths.end());
  }
  emit_file_drag(app, name, event.paths);
}

void on_workspace_window_event(App& app, WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Moved:
    case WindowEventKind::Resized:
      park_provider_windows(app);
      break;
    case WindowEventKind::CloseRequested:
      // The close becomes a hide, so the window and its page live on. The provider windows go
      // first, because hiding the workspace before them would uncover them.
      event.prevent_close = true;
      hide_parked_provider_windows(app);
      (void)app.platform.hide_window(kWorkspaceLabel);
      break;
    default:
      break;
  }
}

namespace {

struct ParkedProvider {
  const char* label;
  bool opened;
};

// Copies the opened flags at the time of the call, so a loop over the result does not see later
// changes.
std::vector<ParkedProvider> provider_windows(const App& app) {
  return {{kChatgptLabel, app.service_window_opened.chatgpt}, {kClaudeLabel, app.service_window_opened.claude}};
}

// What a window's frame adds to its page: the outer size less the inner size, never negative.
Size frame_of(const Platform& p, const std::string& label) {
  // An outer size of 1450 by 980 around an inner one of 1440 by 940 gives a frame of 10 by 40. If
  // either size is unknown the frame counts as zero.
  auto outer = p.outer_size(label);
  auto inner = p.inner_size(label);
  if (!outer || !inner) return Size{0, 0};
  return Size{std::max(0, outer->width - inner->width), std::max(0, outer->height - inner->height)};
}

}  // namespace

bool park_window_behind_workspace(App& app, const std::string& label) {
  Platform& p = app.platform;
  auto pos = p.outer_position(kWorkspaceLabel);
  auto outer = p.outer_size(kWorkspaceLabel);
  if (!pos || !outer) return false;
  // A window not shown yet may not know its frame: the workspace's stands in for it.
  const Size own = frame_of(p, label);
  const Size workspace = frame_of(p, kWorkspaceLabel);
  const Size frame{std::max(own.width, workspace.width), std::max(own.height, workspace.height)};
  // With that workspace at (100, 50) and equal frames, the inner size is 1450 - 32 - 10 = 1408 by
  // 980 - 32 - 40 = 908. Placed at (116, 66), the window ends at x = 1534, 16 short of the
  // workspace's edge at 1550. A workspace too small for the insets still gives a size of at least
  // 1.
  const Size inner{std::max(1, outer->width - 2 * kParkInset - frame.width),
                   std::max(1, outer->height - 2 * kParkInset - frame.height)};
  (void)p.set_outer_position(label, parked_position(*pos));
  (void)p.set_inner_size(label, inner);
  // True says the workspace's geometry was known; the results of the move and the resize are not
  // looked at.
  return true;
}

void park_provider_windows(App& app) {
  if (!app.platform.has_window(kWorkspaceLabel)) return;
  for (const auto& w : provider_windows(app)) {
    if (!app.platform.has_window(w.label) || w.opened) continue;
    auto visible = app.platform.is_visible(w.label);
    // Visibility that cannot be read is treated as hidden, and a hidden window is not moved.
    if (!visible || !*visible) continue;
    say(fill("[provider-window] parking {} behind the workspace", {w.label}));
    // Failure here means the workspace's own geometry is unknown, which would stop the next window
    // too, so the loop ends.
    if (!park_window_behind_workspace(app, w.label)) return;
  }
}

// Does not ask whether a window is visible or where the workspace is, so it also works when the
// geometry cannot be read.
void hide_parked_provider_windows(App& app) {
  for (const auto& w : provider_windows(app)) {
    if (w.opened || !app.platform.has_window(w.label)) continue;
    (void)app.platform.hide_window(w.label);
  }
}

}  // namespace orv

/*
 * Brings the application up and reacts to its windows afterwards. app_setup readies the data
 * folder and database, then builds the workspace window and the service windows, and the first
 * failure it checks ends startup with that error. Page scripts must be handed over before it runs,
 * because they are read when the workspace window is created. From then on the handlers registered
 * on that window send file drags to the page, turn a close into a hide, and keep service windows
 * lined up with the workspace.
 */
#include "core/startup/startup.hpp"

#include <filesystem>
#include <iostream>

#include "config/app_context.hpp"
#include "core/app_paths.hpp"
#include "core/data_folder_lock.hpp"
#include "core/database.hpp"
#include "core/schema.hpp"
#include "windows/service_webviews.hpp"

namespace orv {

namespace {

constexpr const char* kLegacyLabels[] = {"workspace", "overlay", "main", "tabbar", "viewer"};

// A function-local static, built on first use, so set_workspace_page_scripts can be called at any
// point without depending on the order of static initialization.
std::vector<std::string>& workspace_page_scripts() {
  static std::vector<std::string> scripts;
  return scripts;
}

}  // namespace

// An empty result means there is no user folder. Joining the identifier to an empty base would
// give a relative path, and the data would land in the current directory.
std::string app_data_dir_for(const Platform& platform) {
  std::string base = platform.user_data_dir();
  if (base.empty()) return {};
  return (std::filesystem::path(base) / kAppIdentifier).string();
}

void set_workspace_page_scripts(std::vector<std::string> scripts) {
  workspace_page_scripts() = std::move(scripts);
}

// The script fills in core.invoke only when the page has no function there yet, so an existing one
// is kept. A failure is logged to the console and does not stop the page.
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
  // The workspace shows only its own files; frames may hold blob: and data: documents. A file
  // dropped on the window or a link that escaped the page never replaces the workspace.
  auto starts = [&](const char* prefix) { return url.rfind(prefix, 0) == 0; };
  return starts("orvanel://app/") || url == "orvanel://app" || starts("blob:") ||
         starts("data:") || url == "about:blank" || url == "about:srcdoc";
}

// Does nothing when the window already exists, so a repeated call neither builds a second one nor
// registers the handlers again. Two of the handlers hold app by reference, so it must outlive
// them.
Status ensure_workspace_shell_window(App& app) {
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
  o.init_scripts = workspace_page_scripts();
  // The bridge goes last in the list, after the page's own scripts.
  o.init_scripts.push_back(workspace_init_script());
  if (auto built = app.platform.create_window(o); !built) return built;
  app.platform.set_window_event_handler(
      kWorkspaceLabel, [&app](const std::string&, WindowEvent& e) { on_workspace_window_event(app, e); });
  app.platform.set_navigation_handler(kWorkspaceLabel, [](const std::string&, const NavigationRequest& r) {
    return workspace_navigation_allowed(r.url);
  });
  app.platform.set_file_drag_handler(kWorkspaceLabel, [&app](const std::string&, const FileDragEvent& e) {
    emit_file_drag_event(app, e);
  });
  return ok_status();
}

Status app_setup(App& app) {
  std::string dir = app_data_dir_for(app.platform);
  if (dir.empty()) return fail("app data dir: no user data folder");
  if (auto made = create_private_directories(dir); !made) return fail("create app data dir: " + made.error());
  if (auto tightened = tighten_data_folder(dir); !tightened) return fail("create app data dir: " + tightened.error());
  // Held until the process ends: a second instance that could not hand over stops here.
  static DataFolderLock folder_lock;
  // Locked before the database path is set and before restore, backup or schema work, so an
  // instance that fails here has not touched the database.
  auto locked = lock_data_folder(dir);
  if (!locked) return fail(locked.error());
  folder_lock = std::move(*locked);
  set_database_path((std::filesystem::path(dir) / "orvanel.sqlite").string());
  set_app_data_dir(dir);

  // The order counts: the backup follows the restore, so it does not run on a file still waiting
  // to be replaced, and it precedes init_db, so it runs before any schema work.
  if (auto restored = restore_database_if_invalid(); !restored) return restored;
  backup_database_daily();
  if (auto schema = init_db(); !schema) return schema;

  for (const char* legacy : kLegacyLabels) {
    if (app.platform.has_window(legacy)) (void)app.platform.close_window(legacy);
  }
  if (auto shell = ensure_workspace_shell_window(app); !shell) return shell;
  if (auto providers = create_service_webviews(app); !providers) return providers;

  (void)app.platform.set_title(kWorkspaceLabel, "Orvanel Local Workspace");
  if (auto shown = app.platform.show_window(kWorkspaceLabel); !shown) return shown;
  (void)app.platform.focus_window(kWorkspaceLabel);

  for (const auto& label : app.platform.window_labels()) {
    std::cout << "[startup] webview window label=" << label << "\n";
    if (label != kWorkspaceLabel && label != kClaudeLabel && label != kChatgptLabel) {
      std::cout << "[startup] closing unexpected webview window label=" << label << "\n";
      (void)app.platform.close_window(label);
    }
  }
  std::cout.flush();

  if (app.platform.has_window(kClaudeLabel)) (void)app.platform.hide_window(kClaudeLabel);
  if (app.platform.has_window(kChatgptLabel)) {
    // With the workspace at 100, 50 the window goes to 82, 68. If the position or size cannot be
    // read, that step is skipped and the window is still shown.
    if (auto pos = app.platform.outer_position(kWorkspaceLabel)) {
      (void)app.platform.set_outer_position(
          kChatgptLabel, Point{saturating_add(pos->x, -18), saturating_add(pos->y, 18)});
    }
    if (auto size = app.platform.outer_size(kWorkspaceLabel)) {
      (void)app.platform.set_inner_size(kChatgptLabel, *size);
    }
    (void)app.platform.show_window(kChatgptLabel);
    (void)app.platform.focus_window(kWorkspaceLabel);
  }
  return ok_status();
}

void emit_file_drag_event(App& app, const FileDragEvent& event) {
  // Any kind other than Entered and Left is sent as a drop.
  const char* name = event.kind == FileDragEvent::Kind::Entered ? "orvanel://drag-enter"
                     : event.kind == FileDragEvent::Kind::Left  ? "orvanel://drag-leave"
                                                                : "orvanel://drag-drop";
  Json payload = Json::object();
  payload["paths"] = event.paths;
  (void)app.platform.emit(kWorkspaceLabel, name, payload);
}

void on_workspace_window_event(App& app, WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Moved:
    case WindowEventKind::Resized:
      park_provider_windows(app);
      break;
    case WindowEventKind::CloseRequested:
      // The window and its page stay alive while hidden, which lets handle_run_event bring the
      // same one back.
      event.prevent_close = true;
      (void)app.platform.hide_window(kWorkspaceLabel);
      break;
    default:
      break;
  }
}

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::Reopen || event.has_visible_windows) return;
  if (!app.platform.has_window(kWorkspaceLabel)) return;
  (void)app.platform.show_window(kWorkspaceLabel);
  (void)app.platform.focus_window(kWorkspaceLabel);
}

// Runs on every move or resize of the workspace. Without both its position and its size nothing is
// moved.
void park_provider_windows(App& app) {
  if (!app.platform.has_window(kWorkspaceLabel)) return;
  auto pos = app.platform.outer_position(kWorkspaceLabel);
  if (!pos) return;
  auto size = app.platform.outer_size(kWorkspaceLabel);
  if (!size) return;
  Point target{saturating_add(pos->x, -18), saturating_add(pos->y, 18)};
  struct Provider {
    const char* label;
    bool opened;
  } providers[] = {{kChatgptLabel, service_window_opened().chatgpt},
                   {kClaudeLabel, service_window_opened().claude}};
  for (const auto& p : providers) {
    // A window marked as opened keeps its own place. A hidden one, or one whose visibility cannot
    // be read, is left alone too.
    if (!app.platform.has_window(p.label) || p.opened) continue;
    auto visible = app.platform.is_visible(p.label);
    if (!visible || !*visible) continue;
    std::cout << "[provider-window] parking " << p.label << " with workspace geometry\n"
              << std::flush;
    (void)app.platform.set_outer_position(p.label, target);
    (void)app.platform.set_inner_size(p.label, *size);
  }
}

}  // namespace orv

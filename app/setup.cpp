#include "app/setup.hpp"

#include <filesystem>
#include <optional>
#include <thread>

#include "bridge/send.hpp"
#include "config/app_context.hpp"
#include "core/console.hpp"
#include "core/data_folder_lock.hpp"
#include "core/store_file.hpp"
#include "core/local_store.hpp"
#include "core/debug_log.hpp"
#include "core/restore_notice.hpp"
#include "core/search_index.hpp"
#include "commands/events.hpp"
#include "features/downloads.hpp"
#include "import/artifact_scan.hpp"
#include "import/import_request.hpp"
#include "import/index.hpp"
#include "import/visited.hpp"
#include "scripts/script_template.hpp"
#include "windows/service_webviews.hpp"
#include "windows/workspace_window.hpp"

namespace orv {

namespace {

constexpr const char* kLegacyLabels[] = {"workspace", "overlay", "main", "tabbar", "viewer"};

}  // namespace

std::string app_data_dir_for(const Platform& platform) {
  std::string base = platform.user_data_dir();
  if (base.empty()) return {};
  return (std::filesystem::path(base) / kAppIdentifier).string();
}

namespace {

// The data folder, made and locked for this process.
Result<std::string> locked_app_data_dir(App& app) {
  std::string dir = app_data_dir_for(app.platform);
  if (dir.empty()) return fail("app data dir: no user data folder");
  if (auto made = create_private_directories(dir); !made) return fail("create app data dir: " + made.error());
  // Held until the process ends: a second instance that could not hand over to the first
  // (no session bus) stops here instead of opening the same store.
  static DataFolderLock folder_lock;
  auto locked = lock_data_folder(dir);
  if (!locked) return fail(locked.error());
  folder_lock = std::move(*locked);
  return dir;
}

}  // namespace

Status app_setup(App& app, FolderStates& states) {
  auto dir = locked_app_data_dir(app);
  if (!dir) return fail(dir.error());
  return app_setup_in(app, states, *dir);
}

Status app_setup_windows_first(App& app, FolderStates& states) {
  auto dir = locked_app_data_dir(app);
  if (!dir) return fail(dir.error());
  return app_setup_store_beside_windows(app, states, *dir);
}

Status app_setup_in(App& app, FolderStates& states, const std::string& dir,
                    bool hand_restore_notices) {
  if (auto store = open_local_store(dir); !store) return store;
  set_app_data_dir(app, dir);
  // A caller without a workspace page leaves the restore notices for the next start.
  if (hand_restore_notices) (void)restore_notices_script(dir, app);
  return build_windows(app, states);
}

Status app_setup_store_beside_windows(App& app, FolderStates& states, const std::string& dir) {
  // Preferences and the debug log live beside the store and are ready at once; the store's
  // path stays empty until its check has passed, so nothing of this run can write to it first.
  set_app_data_dir(app, dir);
  app.database_path.clear();
  app.store_opening = true;
  if (auto windows = build_windows(app, states); !windows) return windows;
  Platform* platform = &app.platform;
  App* shared = &app;
  std::thread([platform, shared, dir] {
    Status opened = open_local_store(dir);
    platform->run_on_main([platform, shared, dir, opened = std::move(opened)] {
      if (!opened) {
        say_error("Failed to setup app: " + opened.error());
        platform->exit(1);
        return;
      }
      store_opened(*shared, dir);
    });
  }).detach();
  return ok_status();
}

void store_opened(App& app, const std::string& dir) {
  // The notices go into later loads of the page and into the booted document: now when its
  // calls are already waiting, else just before its first one.
  if (auto script = restore_notices_script(dir, app)) {
    auto hand_over = [&app, script = *script] { (void)app.platform.eval_script(kWorkspaceLabel, script); };
    if (app.waiting_for_store.empty()) {
      app.before_first_store_call = hand_over;
    } else {
      hand_over();
    }
  }
  open_waiting_store(app);
  start_search_index_upkeep(app);
}

std::optional<std::string> restore_notices_script(const std::string& dir, App& app) {
  // A restore made at this start (or one not shown yet) reaches the workspace page once.
  auto notices = take_restore_notices(dir);
  if (notices.empty()) return std::nullopt;
  Json texts = Json::array();
  for (const auto& notice : notices) texts.push_back(restore_notice_text(notice));
  std::string script = "window.__orvanelRestoreNotices = " + js_literal(texts) + ";";
  app.workspace_page_scripts.push_back(script);
  return script;
}

void start_search_index_upkeep(App& app) {
  Platform* platform = &app.platform;
  App* shared = &app;
  std::thread([platform, shared, db_path = app.database_path, dir = app.data_dir] {
    auto log = [dir](const std::string& line) { debug_log(dir, line); };
    std::int64_t last_percent = -1;
    auto report = [&](const SearchIndexProgress& p) {
      std::int64_t percent = p.total > 0 ? p.indexed * 100 / p.total : 100;
      if (percent == last_percent && !p.done) return;
      last_percent = percent;
      platform->run_on_main([shared, p] { emit_search_index_status(*shared, p.indexed, p.total, p.done); });
    };
    if (auto kept = keep_search_index(db_path, report, log); !kept) {
      log("[search-index] build failed: " + kept.error());
      platform->run_on_main([shared] { emit_search_index_status(*shared, 0, 0, true); });
    }
  }).detach();
}

Status build_windows(App& app, FolderStates& states) {
  for (const char* legacy : kLegacyLabels) {
    if (app.platform.has_window(legacy)) (void)app.platform.close_window(legacy);
  }
  ProviderPageHooks& hooks = states.windows.page_hooks;
  hooks.chatgpt_index_script = [&app](const std::string& service) {
    return build_chatgpt_index_script(app.hosts, service);
  };
  hooks.claude_index_script = [&app] { return build_claude_index_script(app.hosts); };
  hooks.claude_artifact_script = [&app](const std::string& remote_thread_id) {
    return build_claude_artifact_script(app.hosts, remote_thread_id);
  };
  hooks.register_visited_thread = [&app](const std::string& service, const std::string& url) {
    when_store_open(app, [&app, service, url] { (void)register_visited_provider_thread(app.database_path, app.hosts, service, url); });
  };
  hooks.pending_import_resume_script = [&app]() -> std::string {
    auto script = pending_import_resume_script(app.hosts);
    return script ? *script : std::string();
  };
  hooks.pending_bridge_handoff_script = [&app, &states](const std::string& url) {
    return take_pending_bridge_handoff(states.bridge, app.hosts, url);
  };
  if (auto shell = ensure_workspace_shell_window(app, states.windows); !shell) return shell;
  states.windows.provider_download_handler = [&app, &states](const std::string& label, DownloadEvent& event) {
    return download_event_handler(app, states.features, label, event);
  };
  if (auto providers = create_service_webviews(app, states.windows); !providers) return providers;

  (void)app.platform.set_title(kWorkspaceLabel, "Orvanel Local Workspace");
  if (auto shown = app.platform.show_window(kWorkspaceLabel); !shown) return shown;
  (void)app.platform.focus_window(kWorkspaceLabel);

  for (const auto& label : app.platform.window_labels()) {
    say("[startup] webview window label=" + label);
    if (label != kWorkspaceLabel && label != kClaudeLabel && label != kChatgptLabel) {
      say("[startup] closing unexpected webview window label=" + label);
      (void)app.platform.close_window(label);
    }
  }

  if (app.platform.has_window(kClaudeLabel)) (void)app.platform.hide_window(kClaudeLabel);
  if (app.platform.has_window(kChatgptLabel)) {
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

void handle_run_event(App& app, const RunEvent& event) {
  // Ctrl+Q in any window, SIGTERM and SIGINT take quit_app's road: the program ends with 0.
  if (event.kind == RunEventKind::QuitRequested) {
    app.platform.exit(0);
    return;
  }
  // A second launch is the user asking for the main window. Whether other windows are visible
  // does not matter: the ChatGPT window is shown parked behind the workspace from start-up on.
  if (event.kind != RunEventKind::Reopen) return;
  if (!app.platform.has_window(kWorkspaceLabel)) return;
  auto visible = app.platform.is_visible(kWorkspaceLabel);
  if (visible && *visible) return;
  (void)app.platform.show_window(kWorkspaceLabel);
  (void)app.platform.focus_window(kWorkspaceLabel);
}

}  // namespace orv

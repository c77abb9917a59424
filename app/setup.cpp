#include "app/setup.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/send.hpp"
#include "bridge/watchdog.hpp"
#include "config/app_context.hpp"
#include "core/console.hpp"
#include "core/data_folder_lock.hpp"
#include "core/store_damage.hpp"
#include "core/store_file.hpp"
#include "core/local_store.hpp"
#include "core/debug_log.hpp"
#include "core/restore_notice.hpp"
#include "core/schema.hpp"
#include "core/clock.hpp"
#include "core/search_index.hpp"
#include "core/thread_priority.hpp"
#include "commands/providers.hpp"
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

std::string notices_script(const Json& texts);
void watch_for_damage(App& app, const std::string& dir);
void check_damaged_store(Platform* platform, const std::string& dir, const std::string& db_file);

// A failed read leaves the user untold, never the start stopped: the sends are settled.
Json settled_send_notices_at(const std::filesystem::path& db_path, std::int64_t since_ms) {
  Json texts = Json::array();
  auto db = open_store(db_path);
  if (!db) return texts;
  auto notices = settled_send_notices(*db, since_ms);
  if (!notices) {
    say_error("[startup] reading the settled sends failed: " + notices.error());
    return texts;
  }
  for (auto& text : *notices) texts.push_back(std::move(text));
  return texts;
}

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

bool app_setup_or_show_refusal(App& app, FolderStates& states, StoreCheck check) {
  auto setup = app_setup_windows_first(app, states, std::move(check));
  if (setup) return true;
  say_error("Failed to setup app: " + setup.error());
  // Seen before the program ends: over the workspace when it stands, else alone on screen.
  Platform* platform = &app.platform;
  platform->show_message(kWorkspaceLabel, kStartRefusedTitle, setup.error(), [platform] { platform->exit(1); });
  return false;
}

Status app_setup_windows_first(App& app, FolderStates& states, StoreCheck check) {
  auto dir = locked_app_data_dir(app);
  if (!dir) return fail(dir.error());
  return app_setup_store_beside_windows(app, states, *dir, std::move(check));
}

Status app_setup_in(App& app, FolderStates& states, const std::string& dir,
                    bool hand_restore_notices) {
  const std::int64_t repair_started = now_ms_or_zero();
  if (auto store = open_local_store(dir); !store) return store;
  set_app_data_dir(app, dir);
  watch_for_damage(app, dir);
  // A caller without a workspace page leaves the restore notices for the next start.
  if (hand_restore_notices) {
    keep_restore_notices_for_page(dir, app);
    Json settled = settled_send_notices_at(local_store_path(dir), repair_started);
    if (!settled.empty()) app.workspace_page_scripts.push_back(notices_script(settled));
  }
  return build_windows(app, states);
}

namespace {

// The restore notices this start has told the workspace page so far (main thread only).
using ToldNotices = std::shared_ptr<Json>;

Json take_notice_texts(const std::string& dir) {
  Json texts = Json::array();
  for (const auto& notice : take_restore_notices(dir)) texts.push_back(restore_notice_text(notice));
  for (auto& text : take_backup_notices(dir)) texts.push_back(std::move(text));
  return texts;
}

// Adds to what the page holds, so notices handed over twice in one document both show.
std::string notices_script(const Json& texts) {
  return "window.__orvanelRestoreNotices = (window.__orvanelRestoreNotices || []).concat(" +
         js_literal(texts) + ");";
}

// The booted document gets the notices now when its calls already wait, else just before its
// first call that reaches the store (by then it is the booted document).
void hand_to_booted_page(App& app, const std::string& script) {
  auto hand_over = [&app, script] { (void)app.platform.eval_script(kWorkspaceLabel, script); };
  if (!app.waiting_for_store.empty()) {
    hand_over();
    return;
  }
  auto earlier = std::move(app.before_first_store_call);
  app.before_first_store_call = [earlier = std::move(earlier), hand_over] {
    if (earlier) earlier();
    hand_over();
  };
}

void tell_new_notices(App& app, const std::string& dir, Json& told, const Json& more = Json::array()) {
  Json texts = take_notice_texts(dir);
  for (const auto& text : more) texts.push_back(text);
  if (texts.empty()) return;
  for (const auto& text : texts) told.push_back(text);
  hand_to_booted_page(app, notices_script(texts));
}

// From the store's opening on, the first damage any connection meets is told over the
// workspace once; the write that met it, and every later one, answers why nothing was stored.
void watch_for_damage(App& app, const std::string& dir) {
  Platform* platform = &app.platform;
  on_store_damage_met([platform, dir](const std::string& db_file) {
    debug_log(dir, "[database] a connection met damage in " + db_file + "; nothing more is written to it this run");
    check_damaged_store(platform, dir, db_file);
  });
  watch_store_damage(local_store_path(dir));
}

// The store can be read before its check: the workspace's reads are answered from now on.
void store_readable(App& app, const std::string& dir, Json& told) {
  if (!app.store_opening) return;
  app.store_readable = true;
  tell_new_notices(app, dir, told);
}

constexpr const char* kReloadWhenIdleScript =
    "if (window.__orvanelReloadWhenIdle) window.__orvanelReloadWhenIdle();"
    " else if (location.protocol === 'orvanel:') location.reload();";

// The day's copy (when a clean end left it owed) and the search index, beside the user's work.
// A store this start made holds nothing of an earlier run to copy.
void start_store_upkeeps(App& app, bool store_was_there) {
  if (store_was_there) start_day_copy_upkeep(app);
  start_search_index_upkeep(app);
}

// The store is open (main thread): restore notices, the waiting calls, the upkeeps.
// `reread`: the workspace read the store before its check, and what it read is gone
// (the file was replaced by a restore, or start-up's repair changed rows).
// `settled`: what start-up's repair did to sends the last run left on their way.
void store_opened(App& app, const std::string& dir, bool reread, bool store_was_there, Json& told,
                  const Json& settled) {
  watch_for_damage(app, dir);
  if (!reread) {
    tell_new_notices(app, dir, told, settled);
    open_waiting_store(app);
    start_store_upkeeps(app, store_was_there);
    return;
  }
  // Nothing read from the earlier file stays on screen: the page starts again on the store as
  // it is now, and hears there of every restore this start told.
  for (const auto& text : take_notice_texts(dir)) told.push_back(text);
  for (const auto& text : settled) told.push_back(text);
  app.before_first_store_call = nullptr;
  if (!told.empty()) (void)app.platform.add_init_script(kWorkspaceLabel, notices_script(told));
  open_waiting_store(app);
  // The booted page reloads itself once no send of its own is being prepared or on its way; a
  // document not booted yet reloads at once, and one still blank loads the app later anyway.
  if (!app.platform.eval_script(kWorkspaceLabel, kReloadWhenIdleScript)) (void)app.platform.reload(kWorkspaceLabel);
  start_store_upkeeps(app, store_was_there);
}

}  // namespace

Status app_setup_store_beside_windows(App& app, FolderStates& states, const std::string& dir,
                                      StoreCheck check) {
  // Preferences and the debug log live beside the store and are ready at once; the store's
  // path stays empty until its check has passed, so nothing of this run can write to it first.
  set_app_data_dir(app, dir);
  app.database_path.clear();
  app.store_opening = true;
  app.store_readable = false;
  if (auto windows = build_windows(app, states); !windows) return windows;
  if (!check) check = check_local_store;
  Platform* platform = &app.platform;
  App* shared = &app;
  ToldNotices told = std::make_shared<Json>(Json::array());
  std::thread([platform, shared, dir, check = std::move(check), told] {
    const std::filesystem::path db_path = local_store_path(dir);
    Status opened = prepare_local_store_folder(dir);
    const bool store_was_there = store_from_an_earlier_run(db_path);
    // A store whose schema is current and that nothing half-wrote can be read at once.
    std::optional<StoreFileIdentity> read_early;
    if (opened && store_readable_before_check(db_path)) read_early = store_file_identity(db_path);
    if (read_early) platform->run_on_main([shared, dir, told] { store_readable(*shared, dir, *told); });
    // The check reads every page of the file: while the workspace is answered meanwhile, it
    // goes beside it, not ahead of it. Otherwise everything waits for it, at full speed.
    if (read_early) lower_this_thread_priority();
    std::int64_t repaired = 0;
    Json settled = Json::array();
    if (opened) opened = check(db_path);
    if (opened) {
      const std::int64_t repair_started = now_ms_or_zero();
      auto set_up = set_up_local_store(db_path);
      if (set_up) {
        repaired = *set_up;
        settled = settled_send_notices_at(db_path, repair_started);
      } else {
        opened = fail(set_up.error());
      }
    }
    bool reread = read_early && (store_file_identity(db_path) != read_early || repaired > 0);
    platform->run_on_main([platform, shared, dir, told, reread, store_was_there, settled = std::move(settled),
                           opened = std::move(opened)] {
      if (!opened) {
        say_error("Failed to setup app: " + opened.error());
        // Over the workspace, which shows until the user has read it.
        platform->show_message(kWorkspaceLabel, kStartRefusedTitle, opened.error(), [platform] { platform->exit(1); });
        return;
      }
      store_opened(*shared, dir, reread, store_was_there, *told, settled);
    });
  }).detach();
  return ok_status();
}

void keep_restore_notices_for_page(const std::string& dir, App& app) {
  // A restore made at this start (or one not shown yet) reaches the workspace page once.
  Json texts = take_notice_texts(dir);
  if (!texts.empty()) app.workspace_page_scripts.push_back(notices_script(texts));
}

namespace {

// One upkeep run; `tell` hears the progress (and a failure as done), when there is one to tell.
void keep_index(const std::filesystem::path& db_path, const std::string& dir,
                const std::function<void(const SearchIndexProgress&)>& tell,
                std::function<bool()> stop = nullptr) {
  auto log = [dir](const std::string& line) { debug_log(dir, line); };
  std::int64_t last_percent = -1;
  auto report = [&](const SearchIndexProgress& p) {
    std::int64_t percent = p.total > 0 ? p.indexed * 100 / p.total : 100;
    if (percent == last_percent && !p.done) return;
    last_percent = percent;
    if (tell) tell(p);
  };
  SearchIndexBuild build;
  build.stop = std::move(stop);
  if (auto kept = keep_search_index(db_path, report, log, build); !kept) {
    log("[search-index] build failed: " + kept.error());
    if (tell) tell(SearchIndexProgress{0, 0, true});
  }
}

// The upkeeps running beside the window; a quit stops and joins them before the platform goes.
struct Upkeeps {
  std::mutex mu;
  std::vector<std::thread> threads;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ~Upkeeps() { end(); }
  void end() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      stop->store(true);
      running.swap(threads);
    }
    for (auto& t : running) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu);
    stop = std::make_shared<std::atomic<bool>>(false);
  }
};

Upkeeps& upkeeps() {
  static Upkeeps all;
  return all;
}

}  // namespace

void start_search_index_upkeep(App& app) {
  Platform* platform = &app.platform;
  App* shared = &app;
  Upkeeps& all = upkeeps();
  std::lock_guard lock(all.mu);
  std::shared_ptr<std::atomic<bool>> stop = all.stop;
  all.threads.emplace_back([platform, shared, stop, db_path = app.database_path, dir = app.data_dir] {
    // Background upkeep: the user's commands and searches go first.
    lower_this_thread_priority();
    keep_index(
        db_path, dir,
        [platform, shared, stop](const SearchIndexProgress& p) {
          if (stop->load()) return;
          platform->run_on_main([shared, p] { emit_search_index_status(*shared, p.indexed, p.total, p.done); });
        },
        [stop] { return stop->load(); });
  });
}

namespace {

// The first damage met is evidence enough to stop writing, not to say how far it goes: every
// page is read at once, beside the work, and the user is told over the workspace what that
// found. A quit ends the read; the next start reads every page anyway.
void check_damaged_store(Platform* platform, const std::string& dir, const std::string& db_file) {
  Upkeeps& all = upkeeps();
  std::lock_guard lock(all.mu);
  std::shared_ptr<std::atomic<bool>> stop = all.stop;
  all.threads.emplace_back([platform, dir, db_file, stop] {
    const std::string found = check_after_damage_text(db_file, [stop] { return stop->load(); });
    if (found.empty() || stop->load()) return;
    debug_log(dir, "[database] full check after damage: " + found);
    platform->run_on_main([platform, found] { platform->show_message(kWorkspaceLabel, kStoreDamagedTitle, found, nullptr); });
  });
}

}  // namespace

bool store_from_an_earlier_run(const std::filesystem::path& db_path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(db_path, error);
  return !error && size > 0;
}

void start_day_copy_upkeep(App& app) {
  if (app.database_path.empty() || !daily_backup_due_at(app.database_path, now_ms_or_zero())) return;
  Upkeeps& all = upkeeps();
  std::lock_guard lock(all.mu);
  std::shared_ptr<std::atomic<bool>> stop = all.stop;
  all.threads.emplace_back([stop, db_path = app.database_path] {
    // The user's work owns the store: the copy gives way to every command between its steps,
    // and sends its disk work and its check to a thread of the lowest priority. This thread,
    // whose steps hold the store's read lock, keeps the commands' priority.
    pthread_setname_np(pthread_self(), "orv-day-copy");
    DayCopySteps steps;
    steps.stop = [stop] { return stop->load(); };
    (void)copy_store_for_the_day_at(db_path, now_ms_or_zero(), steps);
  });
}

void stop_search_index_upkeep() {
  upkeeps().end();
  // The listener tells this run's platform, which goes next.
  on_store_damage_met(nullptr);
}

std::thread search_index_upkeep_quietly(const App& app) {
  return std::thread([db_path = app.database_path, dir = app.data_dir] {
    // Beside the calls: they go first (at a shared machine's load the index's check of a large
    // store took the CPU from a listing and doubled its time).
    lower_this_thread_priority();
    keep_index(db_path, dir, nullptr);
  });
}

Status build_windows(App& app, FolderStates& states) {
  for (const char* legacy : kLegacyLabels) {
    if (app.platform.has_window(legacy)) (void)app.platform.close_window(legacy);
  }
  ProviderPageHooks& hooks = states.windows.page_hooks;
  // A listing a page load begins answers a refresh still waiting: it began after the refresh.
  hooks.chatgpt_index_script = [&app, &windows = states.windows](const std::string& service) {
    return build_chatgpt_index_script(app.hosts, service, asked_listing_id(windows, service));
  };
  hooks.claude_index_script = [&app, &windows = states.windows] {
    return build_claude_index_script(app.hosts, asked_listing_id(windows, kClaudeService));
  };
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
  hooks.page_left = [&app](const std::string& service, std::int64_t loaded_ms) {
    settle_sends_of_left_page(app, service, loaded_ms);
  };
  hooks.page_unreachable = [&app, &states](const std::string& service) {
    fail_send_waiting_for_unreachable_page(app, states.bridge, service);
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
    (void)park_window_behind_workspace(app, kChatgptLabel);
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
  // does not matter: a provider window the user opened may be on screen.
  if (event.kind != RunEventKind::Reopen) return;
  if (!app.platform.has_window(kWorkspaceLabel)) return;
  auto visible = app.platform.is_visible(kWorkspaceLabel);
  if (visible && *visible) return;
  // The close hid the ChatGPT window parked behind; it comes back behind the workspace.
  if (app.platform.has_window(kChatgptLabel) && !app.service_window_opened.chatgpt) {
    (void)park_window_behind_workspace(app, kChatgptLabel);
    (void)app.platform.show_window(kChatgptLabel);
  }
  (void)app.platform.show_window(kWorkspaceLabel);
  (void)app.platform.focus_window(kWorkspaceLabel);
}

}  // namespace orv

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_context.hpp"
#include "core/store_file.hpp"
#include "app/setup.hpp"
#include "windows/workspace_window.hpp"
#include "core/testing/scratch_dir.hpp"
#include "platform/fake_platform.hpp"
#include "windows/service_webviews.hpp"

using namespace orv;
namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.data_dir = scratch.file("data"); }
  // The index upkeep reports to this platform and reads this folder: it ends first.
  void TearDown() override { stop_search_index_upkeep(); }

  std::string run_setup(Status* result) {
    std::stringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    *result = app_setup_in(app, states, app_data_dir_for(platform));
    std::cout.rdbuf(old);
    return out.str();
  }

  fs::path db_file() const { return fs::path(platform.data_dir) / kAppIdentifier / "orvanel.sqlite"; }

  orv::testing::ScratchDir scratch;
  FakePlatform platform;
  App app{platform};
  FolderStates states;
};

}  // namespace

TEST_F(StartupTest, SetupBuildsWindowsInOrderAndParksChatgpt) {
  // A leftover legacy window and an unexpected one are closed.
  ASSERT_TRUE(platform.create_window({.label = "overlay"}).ok());
  ASSERT_TRUE(platform.create_window({.label = "stray"}).ok());
  Status result = ok_status();
  std::string out = run_setup(&result);
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_TRUE(fs::exists(db_file()));
  EXPECT_FALSE(platform.has_window("overlay"));
  EXPECT_FALSE(platform.has_window("stray"));
  EXPECT_NE(out.find("[startup] closing unexpected webview window label=stray\n"), std::string::npos);
  for (const char* l : {"workspace-shell", "chatgpt-service-native", "claude-service-native"}) {
    EXPECT_NE(out.find(std::string("[startup] webview window label=") + l + "\n"), std::string::npos);
  }
  auto order = platform.created_order();
  std::vector<std::string> expected{"overlay", "stray", "workspace-shell", "chatgpt-service-native",
                                    "claude-service-native"};
  EXPECT_EQ(order, expected);

  const auto* shell = platform.window("workspace-shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->options.url, "index.html?workspace=local-first");
  EXPECT_TRUE(shell->options.app_page);
  EXPECT_EQ(shell->title, "Orvanel Local Workspace");
  EXPECT_EQ(*shell->options.inner_size, (Size{1440, 940}));
  EXPECT_EQ(*shell->options.min_size, (Size{1100, 760}));
  EXPECT_TRUE(shell->visible);
  EXPECT_TRUE(shell->focused);

  const auto* chatgpt = platform.window("chatgpt-service-native");
  ASSERT_NE(chatgpt, nullptr);
  EXPECT_EQ(chatgpt->title, "Orvanel Provider - ChatGPT");
  EXPECT_EQ(chatgpt->options.user_agent, kProviderUserAgent);
  EXPECT_EQ(std::string(kProviderUserAgent).size(), 117u);
  EXPECT_TRUE(chatgpt->visible);
  // Parked wholly behind the workspace: its outer frame inside the workspace's on every side.
  EXPECT_EQ(chatgpt->position, (Point{shell->position.x + kParkInset, shell->position.y + kParkInset}));
  EXPECT_EQ(chatgpt->outer, (Size{shell->outer.width - 2 * kParkInset, shell->outer.height - 2 * kParkInset}));

  const auto* claude = platform.window("claude-service-native");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->title, "Orvanel Provider - Claude");
  EXPECT_FALSE(claude->visible);
  EXPECT_FALSE(claude->init_scripts.empty());
}

TEST_F(StartupTest, CloseHidesAndASecondLaunchShowsTheHiddenWorkspace) {
  Status result = ok_status();
  run_setup(&result);
  ASSERT_TRUE(result.ok()) << result.error();
  platform.send_window_event("workspace-shell", WindowEventKind::CloseRequested);
  ASSERT_TRUE(platform.has_window("workspace-shell"));
  EXPECT_FALSE(platform.window("workspace-shell")->visible);

  // No window is left on screen: the ChatGPT window parked behind goes with the workspace, and
  // a second launch brings both back, the workspace in front.
  EXPECT_FALSE(platform.window("chatgpt-service-native")->visible);
  platform.window("workspace-shell")->focused = false;
  handle_run_event(app, RunEvent{RunEventKind::Reopen, false});
  EXPECT_TRUE(platform.window("workspace-shell")->visible);
  EXPECT_TRUE(platform.window("workspace-shell")->focused);
  EXPECT_TRUE(platform.window("chatgpt-service-native")->visible);
  EXPECT_EQ(platform.frontmost(), "workspace-shell");

  // A provider window the user opened stays when the workspace closes.
  app.service_window_opened.chatgpt = true;
  platform.send_window_event("workspace-shell", WindowEventKind::CloseRequested);
  EXPECT_TRUE(platform.window("chatgpt-service-native")->visible);
  app.service_window_opened.chatgpt = false;
  handle_run_event(app, RunEvent{RunEventKind::Reopen, true});

  platform.send_window_event("workspace-shell", WindowEventKind::CloseRequested);
  handle_run_event(app, RunEvent{RunEventKind::Reopen, false});
  EXPECT_TRUE(platform.window("workspace-shell")->visible);
  // Other run events leave it alone.
  platform.send_window_event("workspace-shell", WindowEventKind::CloseRequested);
  handle_run_event(app, RunEvent{RunEventKind::Ready, false});
  EXPECT_FALSE(platform.window("workspace-shell")->visible);

  // A provider close request hides it and clears only its own flag.
  app.service_window_opened = {true, true};
  platform.send_window_event("claude-service-native", WindowEventKind::CloseRequested);
  EXPECT_TRUE(platform.has_window("claude-service-native"));
  EXPECT_FALSE(app.service_window_opened.claude);
  EXPECT_TRUE(app.service_window_opened.chatgpt);
}

TEST_F(StartupTest, ParkingSaturatesAndSkipsHiddenOrOpenedWindows) {
  Status result = ok_status();
  run_setup(&result);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(platform.set_outer_position("workspace-shell", {-2147483640, 100}).ok());
  ASSERT_TRUE(platform.set_outer_position("claude-service-native", {5, 5}).ok());
  platform.send_window_event("workspace-shell", WindowEventKind::Moved);
  EXPECT_EQ(platform.window("chatgpt-service-native")->position, (Point{-2147483640 + 16, 116}));
  EXPECT_EQ(platform.window("claude-service-native")->position, (Point{5, 5}));  // hidden

  app.service_window_opened.chatgpt = true;
  ASSERT_TRUE(platform.set_outer_position("workspace-shell", {300, 300}).ok());
  platform.send_window_event("workspace-shell", WindowEventKind::Resized);
  EXPECT_EQ(platform.window("chatgpt-service-native")->position, (Point{-2147483640 + 16, 116}));
  EXPECT_EQ(saturating_add(2147483640, 18), 2147483647);
  EXPECT_EQ(parked_position({2147483640, 10}), (Point{2147483647, 26}));
}

TEST_F(StartupTest, MalformedDatabaseWithoutBackupStopsBeforeAnyWindow) {
  fs::create_directories(db_file().parent_path());
  {
    std::ofstream f(db_file(), std::ios::binary);
    f << "this is not a database, it only pretends to be one......";
  }
  Status result = ok_status();
  run_setup(&result);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "database " + db_file().string() +
                                " is not a valid SQLite file and no valid local backup was found");
  EXPECT_TRUE(platform.window_labels().empty());
  EXPECT_TRUE(fs::exists(db_file()));  // the user's file is left where it was
}

TEST_F(StartupTest, WindowBuildFailureEndsSetupWithItsText) {
  platform.fail_next_create("claude-service-native", "window build failed");
  Status result = ok_status();
  run_setup(&result);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "window build failed");
  EXPECT_TRUE(platform.has_window("chatgpt-service-native"));
}

// A restore at start-up reaches the workspace page as a notice naming the kept file, once.
TEST_F(StartupTest, ARestoreAtStartUpIsToldToTheWorkspaceOnce) {
  fs::path folder = db_file().parent_path();
  fs::create_directories(folder / "backups");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "backups" / "orvanel-slot0.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE threads (id TEXT PRIMARY KEY, service TEXT NOT NULL, remote_thread_id TEXT NOT NULL, "
                           "title TEXT NOT NULL, last_updated INTEGER NOT NULL);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::ofstream f(db_file(), std::ios::binary);
    f << "damaged";
  }
  Status result = ok_status();
  run_setup(&result);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& scripts = platform.window(kWorkspaceLabel)->init_scripts;
  std::string notice;
  for (const auto& s : scripts) {
    if (s.rfind("window.__orvanelRestoreNotices = ", 0) == 0) notice = s;
  }
  EXPECT_NE(notice.find("orvanel-slot0.sqlite"), std::string::npos) << notice;
  EXPECT_NE(notice.find("orvanel.sqlite.invalid-"), std::string::npos) << notice;

  // The next start has nothing to tell.
  FakePlatform again_platform;
  again_platform.data_dir = platform.data_dir;
  App again{again_platform};
  FolderStates again_states;
  ASSERT_TRUE(app_setup_in(again, again_states, folder.string()).ok());
  for (const auto& s : again_platform.window(kWorkspaceLabel)->init_scripts) {
    EXPECT_EQ(s.find("__orvanelRestoreNotices"), std::string::npos);
  }
}

TEST_F(StartupTest, AQuitRequestEndsTheProgramWithStatusZero) {
  Status result = ok_status();
  run_setup(&result);
  ASSERT_TRUE(result.ok()) << result.error();
  // The workspace may be hidden: Ctrl+Q in a provider window or a signal still ends it.
  platform.send_window_event("workspace-shell", WindowEventKind::CloseRequested);
  EXPECT_FALSE(platform.exit_status.has_value());
  handle_run_event(app, RunEvent{RunEventKind::QuitRequested, false});
  EXPECT_EQ(platform.exit_status, std::optional<int>(0));
}

namespace {

// Drains main-thread work until the background store opening has reported back.
bool wait_for_store(FakePlatform& platform, App& app) {
  for (int i = 0; i < 3000 && (app.store_opening || !app.waiting_for_store.empty()); ++i) {
    platform.drain();
    if (platform.exit_status) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform.drain();
  return !app.store_opening;
}

std::int64_t thread_rows(const fs::path& db) {
  sqlite3* h = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);  // the search index may be building beside
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM threads", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

}  // namespace

// The program's start shows the windows before the store is checked, copied and opened; what
// needs the store waits, so the day's copy holds the store as the last run left it.
TEST_F(StartupTest, TheWindowsComeFirstAndTheStoreWorkWaitsForItsCheck) {
  // A store from an earlier run with one thread.
  {
    FakePlatform earlier_platform;
    earlier_platform.data_dir = platform.data_dir;
    App earlier{earlier_platform};
    FolderStates earlier_states;
    ASSERT_TRUE(app_setup_in(earlier, earlier_states, db_file().parent_path().string()).ok());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db_file().c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                              "VALUES ('t1', 'chatgpt', 'r1', 'Earlier', 1)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    fs::remove_all(db_file().parent_path() / "backups");
  }
  std::stringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  Status result = app_setup_windows_first(app, states);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(platform.has_window(kWorkspaceLabel));
  EXPECT_TRUE(platform.has_window(kChatgptLabel));
  EXPECT_TRUE(app.database_path.empty());
  bool ran = false;
  when_store_open(app, [&] {
    ran = true;
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(app.database_path.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    ASSERT_EQ(sqlite3_exec(h, "INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                              "VALUES ('t2', 'chatgpt', 'r2', 'This run', 2)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  });
  ASSERT_TRUE(wait_for_store(platform, app));
  std::cout.rdbuf(old);
  EXPECT_TRUE(ran);
  EXPECT_EQ(app.database_path, db_file());
  EXPECT_EQ(thread_rows(db_file()), 2);
  bool copied = false;
  for (const auto& e : fs::directory_iterator(db_file().parent_path() / "backups")) {
    copied = true;
    EXPECT_EQ(thread_rows(e.path()), 1) << e.path();
  }
  EXPECT_TRUE(copied);
  // The search index is built beside the running program and says so in the debug log.
  std::string log;
  for (int i = 0; i < 2000 && log.find("search index complete") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(db_file().parent_path() / "bridge.log");
    log.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_NE(log.find("[search-index] building the search index over"), std::string::npos) << log;
  EXPECT_NE(log.find("search index complete"), std::string::npos) << log;
}

TEST_F(StartupTest, AStoreThatCannotBeOpenedEndsTheProgramAfterTheWindowsShowed) {
  fs::create_directories(db_file().parent_path());
  {
    std::ofstream f(db_file(), std::ios::binary);
    f << "this is not a database, it only pretends to be one......";
  }
  std::stringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  ASSERT_TRUE(app_setup_windows_first(app, states).ok());
  EXPECT_TRUE(platform.has_window(kWorkspaceLabel));
  EXPECT_FALSE(wait_for_store(platform, app));
  std::cerr.rdbuf(old);
  EXPECT_EQ(platform.exit_status, std::optional<int>(1));
  EXPECT_NE(err.str().find("Failed to setup app: database " + db_file().string() +
                           " is not a valid SQLite file and no valid local backup was found"),
            std::string::npos);
  EXPECT_TRUE(app.database_path.empty());
  EXPECT_TRUE(fs::exists(db_file()));
}

// Only a store an earlier run left is copied beside this run's work: a path with no file, or an
// empty file (which a start killed as it made the store leaves), holds none.
TEST(StoreFromAnEarlierRun, OnlyAFileWithContentIsOne) {
  orv::testing::ScratchDir scratch;
  const fs::path missing = scratch / "missing.sqlite";
  const fs::path empty = scratch / "empty.sqlite";
  const fs::path store = scratch / "store.sqlite";
  std::ofstream(empty).flush();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(store_from_an_earlier_run(missing));
  EXPECT_FALSE(store_from_an_earlier_run(empty));
  EXPECT_FALSE(store_from_an_earlier_run(scratch.path));
  EXPECT_TRUE(store_from_an_earlier_run(store));
}

namespace {

// Each thread of this process by name, with its nice value ("/proc/self/task/<id>/stat").
std::vector<std::pair<std::string, int>> threads_and_nice() {
  std::vector<std::pair<std::string, int>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm = orv::testing::read_file((task.path() / "comm").string());
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string stat = orv::testing::read_file((task.path() / "stat").string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // After the name: state, then fields 4..19 of which the 19th is the nice value.
    for (int i = 3; i < 19 && rest >> field; ++i) {
    }
    int nice = 0;
    if (rest >> nice) out.emplace_back(comm, nice);
  }
  return out;
}

}  // namespace

// A step of the day's copy holds the store's read lock, which a command's commit waits for: it
// runs at the priority the windows' commands run at, since a thread of the lowest one holding
// that lock is left waiting by the machine's other work while the command waits on it. The
// copy's reads and writes of the disk and its check hold no lock and go at the lowest.
TEST(DayCopyUpkeep, ItsStepsRunAtTheCommandsPriorityAndItsDiskWorkAtTheLowest) {
  orv::testing::ScratchDir dir;
  const fs::path db = dir / "orvanel.sqlite";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &holder, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(v); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  // Held, so the copy stays at its first step until the test lets go: the threads are looked
  // at while it waits, not at a time.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  FakePlatform platform;
  App app{platform};
  app.database_path = db;
  app.data_dir = dir.path;
  const int own_nice = ::getpriority(PRIO_PROCESS, 0);
  start_day_copy_upkeep(app);
  std::optional<int> steps_nice, disk_nice;
  for (int i = 0; i < 60000 && !(steps_nice && disk_nice == 19); ++i) {
    for (const auto& [name, nice] : threads_and_nice()) {
      if (name == "orv-day-copy") steps_nice = nice;
      if (name == "orv-day-copy-io") disk_nice = nice;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(steps_nice, std::optional<int>(own_nice));
  EXPECT_EQ(disk_nice, std::optional<int>(19));
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  stop_search_index_upkeep();
}

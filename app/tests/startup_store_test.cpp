// The program's start with a store from an earlier run: the workspace's reads are answered
// while the store's check still runs, its writes wait for the check, and nothing read before
// the check stays on screen when the check or the repair changes the store.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/bodies.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "core/clock.hpp"
#include "core/data_folder_lock.hpp"
#include "core/store_damage.hpp"
#include "core/local_store.hpp"
#include "core/store_file.hpp"
#include "core/sqlite.hpp"
#include "core/testing/scratch_dir.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

const char* kAppUrl = "orvanel://app/index.html?workspace=local-first";

// The store's check, held until the test lets it run.
struct HeldCheck {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool released = false;

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool is_running() {
    std::lock_guard lock(mu);
    return running && !released;
  }
};

StoreCheck held(const std::shared_ptr<HeldCheck>& h) {
  return [h](const fs::path& db_path) {
    {
      std::unique_lock lock(h->mu);
      h->running = true;
      h->cv.notify_all();
      h->cv.wait(lock, [&] { return h->released; });
    }
    return check_local_store(db_path);
  };
}

void exec(const fs::path& db, const std::string& sql) {
  auto h = Db::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->exec(sql.c_str()).ok()) << sql;
}

std::string title_in(const fs::path& db) {
  auto h = Db::open(db.string(), SQLITE_OPEN_READONLY);
  if (!h) return "<no file>";
  auto st = h->prepare("SELECT group_concat(title, ',') FROM threads");
  if (!st || !*st->step()) return "<no row>";
  auto v = st->opt_text(0);
  return v && *v ? **v : "";
}

// A store as this version leaves it, with one thread of that title.
void store_with_thread(const std::string& dir, const std::string& title) {
  std::stringstream quiet;
  auto* old = std::cout.rdbuf(quiet.rdbuf());
  Status opened = open_local_store(dir);
  std::cout.rdbuf(old);
  ASSERT_TRUE(opened.ok()) << opened.error();
  exec(local_store_path(dir), "INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                              "VALUES ('t1', 'chatgpt', 'r1', '" + title + "', 1)");
  fs::remove_all(fs::path(dir) / "backups");
}

// Turns enough to fill pages of their own, whose root page is then overwritten: the header and
// the schema read as sound, the threads can be listed, and the check fails.
void damage_turns(const fs::path& db) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 200; ++i) {
    sql += "INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES ('u" + std::to_string(i) +
           "', 't1', 'user', '" + std::string(1500, static_cast<char>('a' + i % 26)) + "', " + std::to_string(i) + ");";
  }
  exec(db, sql + "COMMIT;");
  std::int64_t root = 0, page_size = 0;
  {
    auto h = Db::open(db.string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(h.ok());
    auto st = h->prepare("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = 'turns'");
    ASSERT_TRUE(st.ok() && *st->step());
    root = *st->int64(0);
    page_size = *st->int64(1);
  }
  std::string bytes = orv::testing::read_file(db.string());
  ASSERT_GT(static_cast<std::int64_t>(bytes.size()), root * page_size);
  for (std::int64_t i = (root - 1) * page_size; i < root * page_size; ++i) bytes[static_cast<std::size_t>(i)] = '\xA5';
  orv::testing::write_file(db.string(), bytes);
}

// One start of the program on a data folder, on the fake platform with every command body.
struct Start {
  orv::testing::ScratchDir scratch;
  std::string dir = scratch.file("data");
  FakePlatform platform;
  App app{platform};
  FolderStates states;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<HeldCheck> check = std::make_shared<HeldCheck>();
  std::stringstream out, err;

  Start() {
    platform.data_dir = scratch.file("home");
    fs::create_directories(dir);
  }
  ~Start() {
    // The opening thread must have reported back before the platform goes.
    check->release();
    (void)until([&] { return !app.store_opening; });
    // The index upkeep reports to this platform and reads this folder: it ends first.
    stop_search_index_upkeep();
    dispatcher.reset();
  }
  fs::path db() const { return local_store_path(dir); }

  void begin() {
    dispatcher = std::make_unique<Dispatcher>(app, all_bodies(states));
    platform.set_call_handler([this](PageCall call) { route_page_call(*dispatcher, std::move(call), {}); });
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    Status started = app_setup_store_beside_windows(app, states, dir, held(check));
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    ASSERT_TRUE(started.ok()) << started.error();
  }
  // Drains main-thread work until `done` holds or the program ended (generous deadline).
  bool until(const std::function<bool()>& done) {
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && !platform.exit_status && std::chrono::steady_clock::now() < deadline) {
      platform.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    platform.drain();
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return done();
  }
  std::shared_ptr<FakePlatform::Answer> call(const std::string& command, Json args = Json::object()) {
    return platform.call(kWorkspaceLabel, command, std::move(args), true, kAppUrl);
  }
  // The titles of the thread list, as the workspace's list call answers them.
  std::string listed(const std::shared_ptr<FakePlatform::Answer>& a) {
    EXPECT_TRUE(until([&] { return a->answered.load(); }));
    if (!a->ok) return "<error " + a->value.dump() + ">";
    std::string titles;
    for (const auto& t : a->value) titles += (titles.empty() ? "" : ",") + t.value("title", std::string());
    return titles;
  }
  std::size_t loads() { return platform.window(kWorkspaceLabel)->navigations.size(); }
  // The page asked to start again once no send of its own is on its way.
  std::size_t reloads_asked() {
    std::size_t n = 0;
    for (const auto& script : platform.window(kWorkspaceLabel)->evaluated) {
      if (script.find("window.__orvanelReloadWhenIdle()") != std::string::npos) ++n;
    }
    return n;
  }
};

// The first thread list comes while the check still runs; a rename waits for the check, and so
// does the list after it; both then run in order, and the day's copy holds the earlier run's
// store.
TEST(StoreAtStartUp, ReadsAnswerWhileTheCheckRunsAndWritesWaitForIt) {
  Start s;
  store_with_thread(s.dir, "Earlier");
  s.begin();
  ASSERT_TRUE(s.until([&] { return s.app.store_readable && s.check->is_running(); }));
  EXPECT_EQ(s.listed(s.call("list_cached_threads")), "Earlier");
  auto page = s.call("list_turn_page_for_thread", Json{{"threadId", "t1"}, {"limit", 10}});
  ASSERT_TRUE(s.until([&] { return page->answered.load(); }));
  EXPECT_TRUE(page->ok) << page->value.dump();
  EXPECT_TRUE(s.check->is_running());
  EXPECT_TRUE(s.app.database_path.empty());

  auto rename = s.call("rename_thread", Json{{"threadId", "t1"}, {"title", "Renamed"}});
  auto after = s.call("list_cached_threads");
  auto pref = s.call("get_preference", Json{{"key", "orvanel.lastService"}});
  ASSERT_TRUE(s.until([&] { return pref->answered.load(); }));
  s.platform.drain();
  EXPECT_FALSE(rename->answered);
  EXPECT_FALSE(after->answered);
  EXPECT_EQ(title_in(s.db()), "Earlier");
  EXPECT_FALSE(fs::exists(fs::path(s.dir) / "backups"));

  const std::size_t loads = s.loads();
  s.check->release();
  EXPECT_EQ(s.listed(after), "Renamed");
  EXPECT_TRUE(rename->ok) << rename->value.dump();
  EXPECT_FALSE(s.app.store_opening);
  EXPECT_EQ(s.loads(), loads);  // nothing read earlier changed: the page stays
  bool copied = false;
  for (const auto& e : fs::directory_iterator(fs::path(s.dir) / "backups")) {
    copied = true;
    EXPECT_EQ(title_in(e.path()), "Earlier") << e.path();
  }
  EXPECT_TRUE(copied);
}

// The first start of the day after a clean end: the store opens after a look at its structure,
// a rename goes through, and the day's copy made beside the work becomes the day's slot, read
// whole, holding a committed state of the store (before the rename or after it).
TEST(StoreAtStartUp, TheFirstStartOfTheDayAfterACleanEndMakesTheDaysCopyBesideTheWork) {
  Start s;
  store_with_thread(s.dir, "Earlier");
  note_store_closed(s.db());
  const fs::path slot = fs::path(s.dir) / "backups" /
                        ("orvanel-slot" + std::to_string(day_number(now_ms_or_zero()) % 3) + ".sqlite");
  s.begin();
  s.check->release();
  ASSERT_TRUE(s.until([&] { return !s.app.store_opening; })) << s.err.str();
  EXPECT_TRUE(daily_backup_due_at(s.db(), now_ms_or_zero()) || fs::exists(slot));
  auto rename = s.call("rename_thread", Json{{"threadId", "t1"}, {"title", "Renamed"}});
  ASSERT_TRUE(s.until([&] { return rename->answered.load(); }));
  EXPECT_TRUE(rename->ok) << rename->value.dump();
  ASSERT_TRUE(s.until([&] { return fs::exists(slot); })) << s.out.str();
  const std::string copied = title_in(slot);
  EXPECT_TRUE(copied == "Earlier" || copied == "Renamed") << copied;
}

// A store that must be set up first (or is not there, or was left half-written) is not read
// before its check: the list waits for the open store.
TEST(StoreAtStartUp, ReadsWaitWhenTheStoreIsNotReadyToBeRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* listed;
  };
  const std::vector<Case> cases = {
      {"no store yet", [](const std::string&) {}, ""},
      {"a store from a version before the added columns",
       [](const std::string& dir) {
         exec(local_store_path(dir),
              "CREATE TABLE threads (id TEXT PRIMARY KEY, service TEXT NOT NULL, remote_thread_id TEXT NOT NULL, "
              "title TEXT NOT NULL, last_updated INTEGER NOT NULL); "
              "INSERT INTO threads VALUES ('t1', 'chatgpt', 'r1', 'Old', 1)");
       },
       "Old"},
      {"a journal left beside the store",
       [](const std::string& dir) {
         store_with_thread(dir, "Earlier");
         orv::testing::write_file(local_store_path(dir).string() + "-journal", "");
       },
       "Earlier"},
  };
  for (const auto& c : cases) {
    Start s;
    c.make(s.dir);
    s.begin();
    ASSERT_TRUE(s.until([&] { return s.check->is_running(); })) << c.name;
    auto list = s.call("list_cached_threads");
    s.platform.drain();
    EXPECT_FALSE(s.app.store_readable) << c.name;
    EXPECT_FALSE(list->answered) << c.name;
    s.check->release();
    EXPECT_EQ(s.listed(list), c.listed) << c.name;
  }
}

// The workspace read the store before its check, and then what it read went: the check found
// the file damaged and restored the day's copy, or the repair of interrupted sends changed
// rows. The page loads again (hearing of the restore there), and the held write goes to the
// store as it now is.
TEST(StoreAtStartUp, WhatWasReadBeforeTheCheckGoesWhenTheStoreChanges) {
  struct Case {
    const char* name;
    std::function<void(Start& s)> make;
    const char* listed_after;
    bool told_of_restore;
  };
  const std::vector<Case> cases = {
      {"damaged, with a valid copy",
       [](Start& s) {
         store_with_thread(s.dir, "Damaged");
         damage_turns(s.db());
         orv::testing::ScratchDir other;
         store_with_thread(other.path, "From the copy");
         fs::create_directories(fs::path(s.dir) / "backups");
         fs::copy_file(local_store_path(other.path), fs::path(s.dir) / "backups" / "orvanel-slot0.sqlite");
       },
       "Renamed", true},
      {"a send the last run left streaming",
       [](Start& s) {
         store_with_thread(s.dir, "Earlier");
         const std::string long_ago = std::to_string(now_ms_or_zero() - 600000);
         exec(s.db(), "INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at) "
                      "VALUES ('a1', 't1', 'chatgpt', 'streaming', " + long_ago + ", " + long_ago + ")");
       },
       "Renamed", false},
  };
  for (const auto& c : cases) {
    Start s;
    c.make(s);
    s.begin();
    ASSERT_TRUE(s.until([&] { return s.app.store_readable; })) << c.name;
    std::string early = s.listed(s.call("list_cached_threads"));
    EXPECT_TRUE(early == "Damaged" || early == "Earlier") << c.name << ": " << early;
    auto rename = s.call("rename_thread", Json{{"threadId", "t1"}, {"title", "Renamed"}});
    const std::size_t loads = s.loads();
    s.check->release();
    ASSERT_TRUE(s.until([&] { return !s.app.store_opening; })) << c.name << s.err.str();
    EXPECT_EQ(s.reloads_asked(), 1u) << c.name;
    EXPECT_EQ(s.loads(), loads) << c.name;
    EXPECT_TRUE(s.until([&] { return rename->answered.load(); })) << c.name;
    EXPECT_EQ(s.listed(s.call("list_cached_threads")), c.listed_after) << c.name;
    std::string told;
    for (const auto& script : s.platform.window(kWorkspaceLabel)->init_scripts) {
      if (script.rfind("window.__orvanelRestoreNotices = ", 0) == 0) told += script;
    }
    EXPECT_EQ(told.find("orvanel-slot0.sqlite") != std::string::npos, c.told_of_restore) << c.name << told;
    // The send the last run left: the user hears that its reply comes with the next sync.
    EXPECT_EQ(told.find("Orvanel closed while a reply was coming in") != std::string::npos, !c.told_of_restore)
        << c.name << told;
    if (c.told_of_restore) {
      // The damaged file is kept aside as it was: the held write never reached it.
      bool kept = false;
      for (const auto& e : fs::directory_iterator(s.dir)) {
        if (e.path().filename().string().rfind("orvanel.sqlite.invalid-", 0) != 0) continue;
        kept = true;
        EXPECT_EQ(title_in(e.path()), "Damaged");
      }
      EXPECT_TRUE(kept);
    }
  }
}

// A damaged store read before its check, with no copy to restore: start-up ends with the
// store's error text, and the held write never runs.
TEST(StoreAtStartUp, ADamagedStoreWithoutACopyEndsStartUpWithItsText) {
  Start s;
  store_with_thread(s.dir, "Damaged");
  damage_turns(s.db());
  s.begin();
  ASSERT_TRUE(s.until([&] { return s.app.store_readable; }));
  EXPECT_EQ(s.listed(s.call("list_cached_threads")), "Damaged");
  auto rename = s.call("rename_thread", Json{{"threadId", "t1"}, {"title", "Renamed"}});
  s.check->release();
  EXPECT_FALSE(s.until([&] { return !s.app.store_opening; }));
  EXPECT_EQ(s.platform.exit_status, std::optional<int>(1));
  EXPECT_NE(s.err.str().find("Failed to setup app: database " + s.db().string() +
                             " is not a valid SQLite file and no valid local backup was found"),
            std::string::npos)
      << s.err.str();
  EXPECT_FALSE(rename->answered);
  EXPECT_EQ(title_in(s.db()), "Damaged");
}

// What the workspace page was handed as notices (restores, and backups not made).
std::string told_notices(Start& s) {
  std::string told;
  const auto* w = s.platform.window(kWorkspaceLabel);
  for (const auto* scripts : {&w->init_scripts, &w->evaluated}) {
    for (const auto& script : *scripts) {
      if (script.rfind("window.__orvanelRestoreNotices = ", 0) == 0) told += script;
    }
  }
  return told;
}

// The day's copy: a "backups" that is a file is told to the workspace and the debug log once a
// day; a copy a quit or kill cut short goes at the next start.
TEST(StoreAtStartUp, ADayCopyThatCannotBeMadeIsToldOnceAndAPartialCopyGoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& backups)> make;
    bool told;
  };
  const std::string today_slot = "orvanel-slot" + std::to_string(day_number(now_ms_or_zero()) % 3);
  const std::string other_slot = "orvanel-slot" + std::to_string((day_number(now_ms_or_zero()) + 1) % 3);
  const std::vector<Case> cases = {
      {"backups is a file", [](const fs::path& b) { orv::testing::write_file(b.string(), "not a folder"); }, true},
      {"partial copies left by a kill",
       [&](const fs::path& b) {
         fs::create_directories(b);
         orv::testing::write_file((b / (other_slot + ".sqlite.partial")).string(), std::string(4096, 'x'));
         orv::testing::write_file((b / (today_slot + "-smaller.sqlite.partial")).string(), "cut short");
       },
       false},
  };
  for (const auto& c : cases) {
    orv::testing::ScratchDir kept_home;
    std::string dir;
    for (int run = 0; run < 2; ++run) {
      Start s;
      if (run == 0) {
        store_with_thread(s.dir, "Kept");
        c.make(fs::path(s.dir) / "backups");
      } else {
        // The same data folder started again that day.
        fs::remove_all(s.dir);
        fs::copy(dir, s.dir, fs::copy_options::recursive);
      }
      s.begin();
      s.check->release();
      ASSERT_TRUE(s.until([&] { return !s.app.store_opening; })) << c.name << s.err.str();
      EXPECT_EQ(s.listed(s.call("list_cached_threads")), "Kept") << c.name;
      const std::string told = told_notices(s);
      const bool expect_told = c.told && run == 0;
      // The script carries the text as a JavaScript literal ("'" and "/" escaped).
      EXPECT_EQ(told.find("backup of the local database could not be made: ") != std::string::npos &&
                    told.find("backups is a file, not a folder. Orvanel tries again at its next start.") !=
                        std::string::npos,
                expect_told)
          << c.name << " run " << run << ": " << told;
      if (!c.told) {
        EXPECT_EQ(told, "") << c.name;
      }
      const std::string log = orv::testing::read_file((fs::path(s.dir) / "bridge.log").string());
      EXPECT_EQ(log.find("[backup] failed: ") != std::string::npos, c.told) << c.name << log;
      if (!c.told) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(s.dir) / "backups")) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{today_slot + ".sqlite"}) << c.name;
      }
      // Nothing of this run writes the folder while it is copied (a second try at the day's
      // copy may still be on its way): its upkeeps end first.
      stop_search_index_upkeep();
      dir = kept_home.file("data-" + std::to_string(run));
      fs::copy(s.dir, dir, fs::copy_options::recursive);
    }
  }
}

// Another program's SQLite file at the store's path: start-up says what it is and ends, and
// the file is neither set up, copied nor restored over.
TEST(StoreAtStartUp, AForeignSqliteFileEndsStartUpAndIsKept) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a threads table of its own", "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT); "
                                     "INSERT INTO threads VALUES ('x', 'not ours');"},
      {"no threads table", "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT); "
                           "INSERT INTO moz_places (url) VALUES ('https://example.org');"},
  };
  for (const auto& [name, sql] : cases) {
    Start s;
    exec(s.db(), sql);
    // A valid copy beside it, which must not be put in its place.
    orv::testing::ScratchDir other;
    store_with_thread(other.path, "From the copy");
    fs::create_directories(fs::path(s.dir) / "backups");
    fs::copy_file(local_store_path(other.path), fs::path(s.dir) / "backups" / "orvanel-slot0.sqlite");
    const std::string before = orv::testing::read_file(s.db().string());
    s.begin();
    s.check->release();
    EXPECT_FALSE(s.until([&] { return !s.app.store_opening; })) << name;
    EXPECT_EQ(s.platform.exit_status, std::optional<int>(1)) << name;
    EXPECT_NE(s.err.str().find("Failed to setup app: the file " + s.db().string() +
                               " is not an Orvanel store: it holds another program's tables. It was left as it "
                               "is; move it away and start Orvanel again."),
              std::string::npos)
        << name << ": " << s.err.str();
    EXPECT_EQ(orv::testing::read_file(s.db().string()), before) << name;
    // Nothing put aside, staged or journalled beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.dir)) {
      std::string n = e.path().filename();
      if (n.rfind("orvanel.sqlite", 0) == 0) names.push_back(n);
    }
    EXPECT_EQ(names, std::vector<std::string>{"orvanel.sqlite"}) << name;
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(fs::path(s.dir) / "backups")) copies.push_back(e.path().filename());
    EXPECT_EQ(copies, std::vector<std::string>{"orvanel-slot0.sqlite"}) << name;
  }
}

// A page gone bad at rest after a clean end: the start reads only the structure, and the first
// read that meets the damage is evidence over the note. The user is told over the workspace at
// once, the read and every later write answer why nothing is stored, no write lands in the
// file, and the clean end notes nothing, so the next start reads every page and restores it.
TEST(StoreAtStartUp, DamageMetAfterACleanEndIsToldAndNoWriteLandsInTheFile) {
  Start s;
  store_with_thread(s.dir, "Earlier");
  damage_turns(s.db());
  note_store_closed(s.db());
  ASSERT_TRUE(fs::exists(s.db().string() + ".closed"));
  s.begin();
  s.check->release();
  ASSERT_TRUE(s.until([&] { return !s.app.store_opening; })) << s.err.str();

  // The read may come first, or the index's upkeep reading the turns.
  auto page = s.call("list_turn_page_for_thread", Json{{"threadId", "t1"}, {"limit", 10}});
  ASSERT_TRUE(s.until([&] { return page->answered.load(); }));
  EXPECT_FALSE(page->ok);
  EXPECT_EQ(page->value, Json(kDamagedStoreText));
  ASSERT_TRUE(s.until([&] { return !s.platform.messages.empty(); }));
  EXPECT_EQ(s.platform.messages[0].label, kWorkspaceLabel);
  EXPECT_EQ(s.platform.messages[0].title, kStoreDamagedTitle);
  // Told once every page has been read: what the full check found, and what to do.
  EXPECT_EQ(s.platform.messages[0].text.rfind("The local database is damaged: a full check of every page found it so", 0), 0u)
      << s.platform.messages[0].text;
  // Whatever the upkeeps had begun ends; no acknowledged write may follow.
  stop_search_index_upkeep();
  const std::string before = orv::testing::read_file(s.db().string());

  auto rename = s.call("rename_thread", Json{{"threadId", "t1"}, {"title", "Renamed"}});
  ASSERT_TRUE(s.until([&] { return rename->answered.load(); }));
  EXPECT_FALSE(rename->ok);
  EXPECT_EQ(rename->value, Json(kDamagedStoreText));
  EXPECT_EQ(orv::testing::read_file(s.db().string()), before);
  EXPECT_EQ(s.platform.messages.size(), 1u);  // told once

  note_store_closed(s.db());
  EXPECT_FALSE(fs::exists(s.db().string() + ".closed"));
}

// Every refusal of a start is on screen before the program ends: over the workspace when the
// store's check refuses (a foreign file), alone when no window stands yet (the folder's lock);
// the program ends with 1 only once the user has closed it, and the text is the refusal's own.
TEST(StoreAtStartUp, EveryRefusalIsShownBeforeTheProgramEnds) {
  {
    Start s;
    exec(s.db(), "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)");
    s.platform.hold_messages = true;
    s.begin();
    s.check->release();
    ASSERT_TRUE(s.until([&] { return !s.platform.messages.empty(); }));
    EXPECT_EQ(s.platform.messages[0].label, kWorkspaceLabel);
    EXPECT_EQ(s.platform.messages[0].title, kStartRefusedTitle);
    EXPECT_EQ(s.platform.messages[0].text.rfind("the file " + s.db().string() + " is not an Orvanel store", 0), 0u)
        << s.platform.messages[0].text;
    s.platform.drain();
    EXPECT_FALSE(s.platform.exit_status);
    s.platform.close_messages();
    EXPECT_FALSE(s.until([&] { return false; }));
    EXPECT_EQ(s.platform.exit_status, std::optional<int>(1));
  }
  {
    FakePlatform platform;
    orv::testing::ScratchDir home;
    platform.data_dir = home.path;
    platform.hold_messages = true;
    const std::string dir = app_data_dir_for(platform);
    fs::create_directories(dir);
    auto held = lock_data_folder(dir, kCommandLineHolder);
    ASSERT_TRUE(held.ok()) << held.error();
    App app(platform);
    FolderStates states;
    std::stringstream err;
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    const bool started = app_setup_or_show_refusal(app, states);
    std::cerr.rdbuf(old_err);
    EXPECT_FALSE(started);
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].label, "");
    EXPECT_EQ(platform.messages[0].text.rfind("The command-line tool orvanel-call (process ", 0), 0u)
        << platform.messages[0].text;
    platform.drain();
    EXPECT_FALSE(platform.exit_status);
    platform.close_messages();
    platform.drain();
    EXPECT_EQ(platform.exit_status, std::optional<int>(1));
  }
}

}  // namespace
}  // namespace orv

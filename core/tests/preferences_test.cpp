/*
 * Exercises a text key-value store that keeps its data in one JSON file, through preference_text
 * and store_preference. Each test works on a path in its own scratch directory and checks both
 * what the store returns and what lies on disk. Where survival matters, a second store is opened
 * on the same path, so its answers must come from the file and not from the first store's memory.
 */
#include "core/preferences.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/testing/scratch_dir.hpp"

namespace orv {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// Flattens a result holding an optional into a plain optional. A read error also becomes nullopt,
// but it is recorded as a test failure first, so a test that expects nullopt cannot pass on an
// error.
std::optional<std::string> read_pref(PreferenceStore& store, const std::string& key) {
  auto v = preference_text(store, key);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
  return v.ok() ? *v : std::nullopt;
}

// The order is whatever the directory iterator yields, so callers rely only on the count or on a
// sole element.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // With a start position of 0, rfind can match only at the beginning of the name, which makes
    // this a prefix test.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(Preferences, SavedTextSurvivesARestart) {
  ScratchDir dir;
  const std::string path = dir.file("preferences.json");
  {
    PreferenceStore store(path);
    EXPECT_EQ(read_pref(store, "eula_accepted_version"), std::nullopt);
    ASSERT_TRUE(store_preference(store, "eula_accepted_version", "1").ok());
    ASSERT_TRUE(store_preference(store, "show_timestamps", "").ok());
    ASSERT_TRUE(store_preference(store, "localFirst:lastService", "claude").ok());
    // The second save under the same key must replace the first, which the reads after the restart
    // confirm.
    ASSERT_TRUE(store_preference(store, "localFirst:lastService", "chatgpt").ok());
    EXPECT_EQ(read_pref(store, "eula_accepted_version"), "1");
  }
  PreferenceStore restarted(path);  // a new process state: everything comes from the file
  EXPECT_EQ(read_pref(restarted, "eula_accepted_version"), "1");
  EXPECT_EQ(read_pref(restarted, "show_timestamps"), "");  // the empty text, not null
  EXPECT_EQ(read_pref(restarted, "localFirst:lastService"), "chatgpt");
  EXPECT_EQ(read_pref(restarted, "Eula_accepted_version"), std::nullopt);  // keys exact

  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(names_starting(dir.path, "preferences.json.").empty());  // no temporary left
}

TEST(Preferences, ValuesOfOtherKindsReadAsNullAndAreKept) {
  ScratchDir dir;
  const std::string path = dir.file("preferences.json");
  // The key "z" is present with a JSON null, yet must read the same as "missing", which is absent.
  write_file(path, R"({"n": 1, "b": true, "o": {"x": "y"}, "z": null, "s": "text"})");
  PreferenceStore store(path);
  for (const char* key : {"n", "b", "o", "z", "missing"}) {
    EXPECT_EQ(read_pref(store, key), std::nullopt) << key;
  }
  EXPECT_EQ(read_pref(store, "s"), "text");
  ASSERT_TRUE(store_preference(store, "new", "v").ok());
  // Parsing the file directly bypasses the store, which reports these values as null and so could
  // not show that they were kept.
  Json on_disk = Json::parse(read_file(path));
  EXPECT_EQ(on_disk["n"], 1);  // an edited-in value is not thrown away by a save
  EXPECT_EQ(on_disk["o"]["x"], "y");
  EXPECT_EQ(on_disk["new"], "v");
}

TEST(Preferences, MalformedFileReadsEmptyAndIsSetAsideBeforeTheFirstSave) {
  // Being valid JSON is not enough: the array parses, but its top level is not an object, so it is
  // treated like the truncated text.
  for (std::string bad : {std::string("{\"a\": \"1\""), std::string("[\"a\"]"), std::string("")}) {
    ScratchDir dir;
    const std::string path = dir.file("preferences.json");
    write_file(path, bad);
    PreferenceStore store(path);
    EXPECT_EQ(read_pref(store, "a"), std::nullopt);
    EXPECT_EQ(read_file(path), bad);  // reading changes nothing on disk

    ASSERT_TRUE(store_preference(store, "a", "2").ok());
    auto aside = names_starting(dir.path, "preferences.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u) << "for " << bad;
    EXPECT_EQ(read_file(dir.file(aside[0])), bad);
    // The new file holds only the saved key; nothing is salvaged from the old text.
    EXPECT_EQ(Json::parse(read_file(path)), Json({{"a", "2"}}));

    ASSERT_TRUE(store_preference(store, "b", "3").ok());  // set aside once, not at every save
    EXPECT_EQ(names_starting(dir.path, "preferences.json.unreadable-").size(), 1u);
  }
}

TEST(Preferences, AFileThatCannotBeReadIsAnErrorAndIsNotOverwritten) {
  ScratchDir dir;
  const std::string path = dir.file("preferences.json");
  fs::create_directory(path);  // reading it fails whatever the process's rights
  PreferenceStore store(path);
  auto read = preference_text(store, "a");
  ASSERT_FALSE(read.ok());
  // Only the start of the message is compared, since the reason after it depends on the system.
  EXPECT_EQ(read.error().rfind("preferences.json: cannot read: ", 0), 0u) << read.error();
  auto saved = store_preference(store, "a", "1");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(Preferences, SavesFromSeveralThreadsKeepEveryKey) {
  ScratchDir dir;
  const std::string path = dir.file("preferences.json");
  {
    PreferenceStore store(path);
    std::vector<std::thread> threads;
    // Six threads with 15 saves each write 90 distinct keys, so an update lost between two threads
    // shows up below as a missing key.
    for (int t = 0; t < 6; ++t) {
      // The thread number is captured by value because the loop goes on changing t; the store is
      // shared by reference and must outlive the joins.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          EXPECT_TRUE(store_preference(store, "k" + std::to_string(t) + "_" + std::to_string(i),
                                       std::to_string(i))
                          .ok());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  PreferenceStore restarted(path);
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 15; ++i) {
      EXPECT_EQ(read_pref(restarted, "k" + std::to_string(t) + "_" + std::to_string(i)),
                std::to_string(i));
    }
  }
}

// A save killed half-way (here: while its temporary file exists) leaves the previous file
// whole; the leftover temporary file is ignored by the next start.
TEST(Preferences, ACrashInTheMiddleOfASaveLeavesTheOldFileReadable) {
  ScratchDir dir;
  const std::string path = dir.file("preferences.json");
  // 3 << 20 is 3,145,728 bytes; a value this large keeps the temporary file in existence longer,
  // giving the polling loop a chance to see it.
  const std::string big_a(3 << 20, 'a');
  const std::string big_b(3 << 20, 'b');
  {
    PreferenceStore store(path);
    ASSERT_TRUE(store_preference(store, "blob", big_a).ok());
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PreferenceStore store(path);
    // The loop has no exit, so the child never runs on into the parent's part of the test. The
    // first pass writes big_b, which differs from the big_a already on disk.
    for (int i = 0;; ++i) (void)store_preference(store, "blob", i % 2 ? big_a : big_b);
  }
  // Kill the child while one of its saves is under way.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (names_starting(dir.path, "preferences.json.tmp.").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  // Waiting until the child is gone guarantees that no save of its is still running when the file
  // is read.
  int status = 0;
  ::waitpid(child, &status, 0);

  PreferenceStore restarted(path);
  auto blob = read_pref(restarted, "blob");
  ASSERT_TRUE(blob.has_value());
  // The signal may land before or after a save takes effect, so either complete value is right; a
  // truncated or mixed one is not.
  EXPECT_TRUE(*blob == big_a || *blob == big_b);
  ASSERT_TRUE(store_preference(restarted, "after", "crash").ok());
  PreferenceStore again(path);
  EXPECT_EQ(read_pref(again, "after"), "crash");
}

}  // namespace
}  // namespace orv

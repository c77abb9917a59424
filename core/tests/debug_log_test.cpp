/*
 * Checks the debug log from the wording of one line up to eight threads writing at once. The file
 * cases run in a scratch folder: they may prepare bridge.log at a chosen size, call debug_log with
 * the folder, then read bridge.log and bridge.log.1 back. The tests take no result from debug_log,
 * so success and failure show only in what the folder holds afterwards.
 */
#include "core/debug_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/testing/scratch_dir.hpp"

namespace orv {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// A final newline adds no empty entry, so the size of the result is the number of lines written.
// Empty lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));  // a torn line: the tests below expect none
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(DebugLog, LineIsTimeBlankMessageWithLineBreaksAsBlanks) {
  EXPECT_EQ(debug_log_line(1700000000123, "a\r\nb"), "1700000000123 a  b\n");
  EXPECT_EQ(debug_log_line(5, ""), "5 \n");
  // Each break character becomes its own blank: "\n\r" gives two, which with the separator makes
  // the three after the 0. The tab and the two bytes of é pass through.
  EXPECT_EQ(debug_log_line(0, "\n\rx\ty \xC3\xA9"), "0   x\ty \xC3\xA9\n");

  ScratchDir dir;
  std::int64_t before = now_ms_or_zero();
  debug_log(dir.path, "first\nline");
  debug_log(dir.path, "");
  std::int64_t after = now_ms_or_zero();
  auto lines = lines_of(read_file(dir.file("bridge.log")));
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  std::regex form("^([0-9]+) (.*)$");
  ASSERT_TRUE(std::regex_match(lines[0], m, form));
  std::int64_t t = std::stoll(m[1]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(m[2], "first line");
  ASSERT_TRUE(std::regex_match(lines[1], m, form));
  EXPECT_EQ(m[2], "");
}

TEST(DebugLog, RotatesOnlyPastTwoMebibytes) {
  ScratchDir dir;
  // The filler has no newline, so the first message lands on the same line as the x's. That is why
  // it is looked for from offset kDebugLogLimit on.
  write_file(dir.file("bridge.log"), std::string(kDebugLogLimit, 'x'));
  write_file(dir.file("bridge.log.1"), "older generation\n");

  debug_log(dir.path, "at the bound");  // exactly 2 MiB: not rotated, grows past it
  EXPECT_EQ(read_file(dir.file("bridge.log.1")), "older generation\n");
  std::string grown = read_file(dir.file("bridge.log"));
  EXPECT_GT(grown.size(), kDebugLogLimit);
  EXPECT_EQ(grown.substr(kDebugLogLimit).find(" at the bound\n") != std::string::npos, true);

  debug_log(dir.path, "after rotation");  // one byte or more past: moved aside first
  // The whole grown file replaces "older generation": one old file is kept, not a series.
  EXPECT_EQ(read_file(dir.file("bridge.log.1")), grown);
  auto lines = lines_of(read_file(dir.file("bridge.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" after rotation"), std::string::npos);
}

TEST(DebugLog, OneByteOverTheBoundRotates) {
  ScratchDir dir;
  write_file(dir.file("bridge.log"), std::string(kDebugLogLimit + 1, 'y'));
  debug_log(dir.path, "m");
  EXPECT_EQ(fs::file_size(dir.file("bridge.log.1")), kDebugLogLimit + 1);
  EXPECT_EQ(lines_of(read_file(dir.file("bridge.log"))).size(), 1u);
}

TEST(DebugLog, ThreadsAtOnceLeaveWholeLinesAcrossARotation) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // A line is about 1,020 bytes, so 2,400 of them make some 2.4 million: past 2,097,152 once, but
  // short of twice. A second rotation would drop the first file's lines and fail the final count.
  const std::string filler(1000, 'z');  // 8 * 300 lines of ~1 KB cross the bound once
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        debug_log(dir.path, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  std::regex form("^[0-9]+ (t[0-9] i[0-9]+) z{1000}$");
  for (const char* name : {"bridge.log.1", "bridge.log"}) {
    ASSERT_TRUE(fs::exists(dir.file(name))) << name;
    for (const auto& line : lines_of(read_file(dir.file(name)))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << "torn line in " << name;
      // Thread and line number together are unique, so a repeated key means a duplicated line.
      EXPECT_TRUE(seen.insert(m[1]).second) << "line written twice: " << m[1];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(DebugLog, FailuresAreSilent) {
  ScratchDir dir;
  write_file(dir.file("not-a-folder"), "plain file");
  debug_log(dir.file("not-a-folder"), "lost");  // open fails: nothing happens
  debug_log(dir.file("missing/deeper"), "lost");
  debug_log("", "lost");
  fs::create_directory(dir.file("bridge.log"));  // the log's name taken by a folder
  debug_log(dir.path, "lost");
  EXPECT_TRUE(fs::is_directory(dir.file("bridge.log")));
  EXPECT_EQ(read_file(dir.file("not-a-folder")), "plain file");
}

}  // namespace
}  // namespace orv

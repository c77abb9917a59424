/*
 * Drives the small commands (preferences, debug log, external links, clipboard and window
 * dragging) the way a page does, through a fake platform and the real dispatcher. A call passes
 * the window rule and argument reading, runs its body inline or on the task pool, and leaves its
 * effect in the fake platform or in a scratch data folder, where the tests look for it. Many
 * results depend on whether the app data folder has been set yet, so tests set it at a chosen
 * moment, and the first folder accepted is the one that stays.
 */
#include "commands/bind_misc.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatcher.hpp"
#include "core/preferences.hpp"
#include "core/testing/scratch_dir.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
// Calls from this URL pass the window rule, so the query part does not count against the workspace
// page.
const char* kAppUrl = "orvanel://app/index.html?workspace=local-first";

// The small commands behind the real dispatcher: the window rule, argument reading, and the
// task pool for the three that run as tasks.
struct Harness {
  FakePlatform fake;
  App app{fake};
  BodyTable bodies;
  std::unique_ptr<Dispatcher> dispatcher;

  // Bodies are bound before the dispatcher is built from the table. The call handler captures
  // this, so a harness must stay where it was constructed.
  Harness() {
    bind_misc(bodies);
    dispatcher = std::make_unique<Dispatcher>(app, bodies);
    fake.set_call_handler([this](PageCall call) { route_page_call(*dispatcher, std::move(call), {}); });
  }
  // Ends the dispatcher, and with it the running tasks, while the app and the platform those tasks
  // use are still alive.
  ~Harness() { dispatcher.reset(); }

  // The answer: the value, or the error text.
  std::pair<bool, Json> call(const std::string& command, Json args = Json::object()) {
    auto answer = fake.call("workspace-shell", command, std::move(args), true, kAppUrl);
    // Task commands answer from the pool; a loaded machine may take its time.
    EXPECT_TRUE(fake.wait_for(answer, 60000)) << command << " was not answered";
    return {answer->ok, answer->value};
  }
};

// The folder can be set once. An empty path is refused and does not use up that one chance, and a
// refused second folder must receive no files at all.
TEST(MiscCommands, TheFirstDataFolderStays) {
  testing::ScratchDir first, second;
  Harness h;
  // The body does run here; it answers an error because there is no folder yet to keep preferences
  // in.
  EXPECT_EQ(h.call("get_preference", {{"key", "k"}}),
            std::make_pair(false, Json("preferences are not available before the app data folder is set")));
  EXPECT_FALSE(set_app_data_dir(h.app, ""));
  ASSERT_TRUE(set_app_data_dir(h.app, first.path));
  EXPECT_FALSE(set_app_data_dir(h.app, second.path));
  EXPECT_EQ(h.app.database_path, first / "orvanel.sqlite");
  ::testing::internal::CaptureStdout();
  h.call("debug_log", {{"message", "after start-up"}});
  h.call("save_preference", {{"key", "k"}, {"value", "v"}});
  ::testing::internal::GetCapturedStdout();
  // The searched text starts with a space and ends with the line break, so something stands before
  // the message on its line and nothing follows it.
  EXPECT_NE(testing::read_file(first.file("bridge.log")).find(" after start-up\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(first / "preferences.json"));
  EXPECT_TRUE(fs::is_empty(second.path));
}

TEST(MiscCommands, DebugLogBeforeStartUpPrintsAndAnswersNull) {
  testing::ScratchDir scratch;
  Harness h;
  ::testing::internal::CaptureStdout();
  // "files" is not an argument this command reads; the call goes through as if the key were not
  // there.
  auto [ok, value] = h.call("debug_log", {{"message", "early\r\nline"}, {"files", 3}});
  // Standard output gets the message unchanged, its carriage return and line break included.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Orvanel] early\r\nline\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, nullptr);
  ASSERT_TRUE(set_app_data_dir(h.app, scratch.path));
  // Lines logged before the folder was known are not kept back and written later.
  EXPECT_TRUE(fs::is_empty(scratch.path));  // the early line went nowhere
}

TEST(MiscCommands, DebugLogWritesTheLineOnceStartedAndStillAnswersWhenItCannot) {
  testing::ScratchDir scratch;
  std::string dir = scratch.path;
  Harness h;
  ASSERT_TRUE(set_app_data_dir(h.app, dir));
  ::testing::internal::CaptureStdout();
  auto [ok, value] = h.call("debug_log", {{"message", "[sendMessage] THREW: x\ny"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Orvanel] [sendMessage] THREW: x\ny\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, nullptr);
  std::string log = testing::read_file(dir + "/bridge.log");
  // In the log file the line break inside the message has become a space, so one message stays one
  // line, although the printed form above keeps the break.
  EXPECT_NE(log.find(" [sendMessage] THREW: x y\n"), std::string::npos) << log;

  fs::remove(dir + "/bridge.log");
  // A folder standing at the log's path makes opening it as a file fail. Logging must not turn
  // that into an error for the page, so the answer is still null.
  fs::create_directory(dir + "/bridge.log");  // the log cannot be opened
  ::testing::internal::CaptureStdout();
  auto [ok2, value2] = h.call("debug_log", {{"message", "lost"}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(value2, nullptr);
  fs::remove(dir + "/bridge.log");
}

TEST(MiscCommands, PreferencesAreTextKeptAcrossARestart) {
  testing::ScratchDir scratch;
  std::string dir = scratch.path;
  Harness h;
  ASSERT_TRUE(set_app_data_dir(h.app, dir));
  // A key never saved answers null, which stays distinct from a key saved as empty text, tested
  // below with show_timestamps.
  EXPECT_EQ(h.call("get_preference", {{"key", "hint_native_continuation_shown"}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(h.call("save_preference", {{"key", "hint_native_continuation_shown"}, {"value", "1"}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(h.call("save_preference", {{"key", "show_timestamps"}, {"value", ""}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(h.call("get_preference", {{"key", "hint_native_continuation_shown"}}),
            std::make_pair(true, Json("1")));
  EXPECT_EQ(h.call("get_preference", {{"key", "show_timestamps"}}), std::make_pair(true, Json("")));

  auto refused = h.call("save_preference", {{"key", "show_timestamps"}, {"value", true}});
  EXPECT_FALSE(refused.first);
  // rfind with start position 0 can match only at the beginning, so this is a prefix check; the
  // rest of the error text is left open.
  EXPECT_EQ(refused.second.get<std::string>().rfind(
                "invalid args `value` for command `save_preference`: ", 0),
            0u)
      << refused.second;
  auto no_key = h.call("get_preference");
  EXPECT_EQ(no_key, std::make_pair(false, Json("invalid args `key` for command `get_preference`: "
                                               "command get_preference missing required key key")));

  // A second store reads the same file while the first is still alive, so the values must already
  // be on disk. The empty text also shows that the refused save of true changed nothing.
  PreferenceStore restarted(dir + "/preferences.json");
  EXPECT_EQ(*preference_text(restarted, "hint_native_continuation_shown"), "1");
  EXPECT_EQ(*preference_text(restarted, "show_timestamps"), "");
}

// What reaches the opener is the parsed link written out again, not the page's own text: outer
// white space goes, scheme and host become lower case, a space turns into %20, and an empty path
// becomes a slash. The scheme is judged after that parsing too, so "java" and "script" split by a
// tab is still javascript.
TEST(MiscCommands, OpenExternalOpensOnlyCheckedWebAndMailLinks) {
  // Exactly one of opened and error is set in a row, and opened decides which branch of the loop
  // checks it.
  struct Case {
    const char* url;
    const char* opened;  // what the opener got, or nullptr
    const char* error;   // the answer's error text, or nullptr
  };
  const Case cases[] = {
      {"https://example.com/docs?q=1#top", "https://example.com/docs?q=1#top", nullptr},
      {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path", nullptr},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", nullptr},
      {"mailto:someone@example.com?subject=Hello there", "mailto:someone@example.com?subject=Hello%20there", nullptr},
      {" https://example.com/a b\n", "https://example.com/a%20b", nullptr},
      {"file:///etc/passwd", nullptr, "refusing to open 'file' link"},
      {"javascript:alert(document.cookie)", nullptr, "refusing to open 'javascript' link"},
      {"JavaScript:alert(1)", nullptr, "refusing to open 'javascript' link"},
      {"java\tscript:alert(1)", nullptr, "refusing to open 'javascript' link"},
      {"data:text/html,<script>x</script>", nullptr, "refusing to open 'data' link"},
      {"example.com/page", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https://example.com:70000/", nullptr, "invalid port number"},
      {"--help", nullptr, "relative URL without a base"},
  };
  Harness h;
  for (const auto& c : cases) {
    // Emptied for every row, because the fake platform collects links across calls and the
    // comparison expects this row's link alone.
    h.fake.opened_urls.clear();
    auto [ok, value] = h.call("open_external", {{"url", c.url}});
    if (c.opened) {
      EXPECT_TRUE(ok) << c.url << ": " << value;
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(h.fake.opened_urls, std::vector<std::string>{c.opened}) << c.url;
    } else {
      EXPECT_FALSE(ok) << c.url;
      EXPECT_EQ(value, c.error) << c.url;
      EXPECT_TRUE(h.fake.opened_urls.empty()) << c.url << " was opened";
    }
  }
}

TEST(MiscCommands, ClipboardAndDrag) {
  Harness h;
  EXPECT_EQ(h.call("copy_to_clipboard", {{"text", "  padded text \n"}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(h.call("copy_to_clipboard", {{"text", ""}}), std::make_pair(true, Json(nullptr)));
  // Clipboard text is passed on untrimmed, and empty text is still a write instead of being
  // skipped.
  EXPECT_EQ(h.fake.clipboard, (std::vector<std::string>{"  padded text \n", ""}));

  // No window exists in the fake platform yet, so there is nothing to drag; the same call succeeds
  // once a window labelled workspace-shell has been created.
  EXPECT_EQ(h.call("start_root_dragging"),
            std::make_pair(false, Json("overlay window not found")));
  WindowOptions main;
  main.label = "workspace-shell";
  main.url = "index.html?workspace=local-first";
  main.app_page = true;
  ASSERT_TRUE(h.fake.create_window(main).ok());
  EXPECT_EQ(h.call("start_root_dragging"), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(h.fake.window("workspace-shell")->drag_requests, 1);
}

TEST(MiscCommands, ProviderPagesMayOnlyLog) {
  Harness h;
  for (const char* command : {"get_preference", "open_external", "copy_to_clipboard"}) {
    // The arguments cover what all three commands require, so a refusal here can come from the
    // window rule alone and not from a missing key.
    auto answer = h.fake.call("chatgpt-service-native", command, {{"key", "k"}, {"url", "https://x.com"}, {"text", "t"}},
                              true, "https://chatgpt.com/c/1");
    ASSERT_TRUE(h.fake.wait_for(answer, 60000));
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, std::string("Command ") + command + " not allowed by ACL");
  }
  // The answer alone would not prove that the body was kept from running, so its possible effects
  // are checked as well.
  EXPECT_TRUE(h.fake.opened_urls.empty());
  EXPECT_TRUE(h.fake.clipboard.empty());
}

}  // namespace
}  // namespace orv

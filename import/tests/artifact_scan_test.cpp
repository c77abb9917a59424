/*
 * Tests when an import asks for a scan of Claude's artifacts and what starting one does to the
 * Claude window. A fake platform records the scripts run in a window and the addresses it was sent
 * to, so each test reads the outcome from those two lists. If the window shows the conversation,
 * the script runs at once. Otherwise the id is kept in WindowsState as pending and the window is
 * sent to the conversation first.
 */
#include "import/artifact_scan.hpp"

#include <gtest/gtest.h>

#include "platform/fake_platform.hpp"

using namespace orv;

namespace {

ProviderImportTurnInput turn(const std::string& text) {
  ProviderImportTurnInput t;
  t.role = "assistant";
  t.plain_text = text;
  return t;
}

}  // namespace

TEST(ArtifactScan, WhenAnImportAsksForOne) {
  // One marked turn among several is enough. The service name and the marking words are both
  // compared with their letter case, as the refused variants show.
  std::vector<ProviderImportTurnInput> marked = {turn("hello"), turn("Here:\n\n*\xF0\x9F\x8E\xA8 Claude drawing*\n\n")};
  EXPECT_TRUE(import_wants_artifact_scan("claude", marked));
  EXPECT_TRUE(import_wants_artifact_scan("claude", {turn("Claude created a drawing of a cat")}));
  EXPECT_FALSE(import_wants_artifact_scan("Claude", marked));
  EXPECT_FALSE(import_wants_artifact_scan("chatgpt", marked));
  EXPECT_FALSE(import_wants_artifact_scan("claude", {turn("claude created a drawing")}));
}

TEST(ArtifactScan, NowOnTheConversationElseAfterTheNavigation) {
  FakePlatform fake;
  App app{fake};
  WindowsState windows;
  start_claude_artifact_scan(app, windows, "abc");  // no Claude window: nothing at all
  EXPECT_FALSE(windows.pending_claude_artifact_scan.remote_thread_id.has_value());

  WindowOptions o;
  o.label = kClaudeLabel;
  o.url = "https://claude.ai/chat/abc";
  ASSERT_TRUE(fake.create_window(o).ok());
  start_claude_artifact_scan(app, windows, "abc");
  ASSERT_EQ(fake.window(kClaudeLabel)->evaluated.size(), 1u);
  // The id reaches the script as a JSON object, not as bare text.
  EXPECT_NE(fake.window(kClaudeLabel)->evaluated[0].find(R"({"remoteThreadId":"abc"})"), std::string::npos);
  EXPECT_TRUE(fake.window(kClaudeLabel)->navigations.empty());

  // Elsewhere: the trimmed id waits and the page goes to the conversation, the id one segment.
  start_claude_artifact_scan(app, windows, " d/e?f ");
  EXPECT_EQ(windows.pending_claude_artifact_scan.remote_thread_id, std::optional<std::string>("d/e?f"));
  ASSERT_EQ(fake.window(kClaudeLabel)->navigations.size(), 1u);
  // The slash and question mark become %2F and %3F; left as they are, they would end the path
  // segment and start a query.
  EXPECT_EQ(fake.window(kClaudeLabel)->navigations[0], "https://claude.ai/chat/d%2Fe%3Ff");
  // The count is still 1 from the first start: no script runs in the page that is being left.
  EXPECT_EQ(fake.window(kClaudeLabel)->evaluated.size(), 1u);
}

// The scan runs only on the conversation's own page, by its address, never on a page whose
// address merely holds the id; and it never moves a window the user is signing in with.
TEST(ArtifactScan, OnlyTheConversationsOwnPageIsScannedAndASignInIsLeftAlone) {
  struct Case {
    const char* shown;
    const char* id;
    bool scanned;
    bool navigated;
  };
  // Surrounding spaces, a query and a fragment do not stop a match, but a longer id or another
  // host does. A blank id names no conversation, so neither list grows.
  const Case cases[] = {
      {"https://claude.ai/chat/abc", " abc ", true, false},
      {"https://claude.ai/chat/abc?x=1#y", "abc", true, false},
      {"https://claude.ai/chat/abcdef", "abc", false, true},
      {"https://evil.example/chat/abc", "abc", false, true},
      {"https://evil.example/?q=https://claude.ai/chat/abc", "abc", false, true},
      {"https://claude.ai.evil.example/chat/abc", "abc", false, true},
      {"https://claude.ai/new", "   ", false, false},
      {"https://accounts.google.com/signin?continue=https://claude.ai/chat/abc", "abc", false, false},
  };
  for (const auto& c : cases) {
    // A fresh platform for each case keeps both counts at zero before the start.
    FakePlatform fake;
    App app{fake};
    WindowsState windows;
    WindowOptions o;
    o.label = kClaudeLabel;
    o.url = c.shown;
    ASSERT_TRUE(fake.create_window(o).ok());
    start_claude_artifact_scan(app, windows, c.id);
    EXPECT_EQ(fake.window(kClaudeLabel)->evaluated.size(), c.scanned ? 1u : 0u) << c.shown;
    EXPECT_EQ(fake.window(kClaudeLabel)->navigations.size(), c.navigated ? 1u : 0u) << c.shown;
  }
}

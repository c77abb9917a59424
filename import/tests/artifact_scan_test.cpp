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
  std::vector<ProviderImportTurnInput> marked = {turn("hello"), turn("Here:\n\n*\xF0\x9F\x8E\xA8 Claude drawing*\n\n")};
  EXPECT_TRUE(import_wants_artifact_scan("claude", marked));
  EXPECT_TRUE(import_wants_artifact_scan("claude", {turn("Claude created a drawing of a cat")}));
  EXPECT_FALSE(import_wants_artifact_scan("Claude", marked));
  EXPECT_FALSE(import_wants_artifact_scan("chatgpt", marked));
  EXPECT_FALSE(import_wants_artifact_scan("claude", {turn("claude created a drawing")}));

  EXPECT_TRUE(url_mentions_thread("  abc \n", "https://claude.ai/chat/abc"));
  EXPECT_FALSE(url_mentions_thread("ABC", "https://claude.ai/chat/abc"));
  EXPECT_TRUE(url_mentions_thread("   ", "https://claude.ai/new"));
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
  EXPECT_NE(fake.window(kClaudeLabel)->evaluated[0].find(R"({"remoteThreadId":"abc"})"), std::string::npos);
  EXPECT_TRUE(fake.window(kClaudeLabel)->navigations.empty());

  // Elsewhere: the trimmed id waits and the page goes to the conversation, the id one segment.
  start_claude_artifact_scan(app, windows, " d/e?f ");
  EXPECT_EQ(windows.pending_claude_artifact_scan.remote_thread_id, std::optional<std::string>("d/e?f"));
  ASSERT_EQ(fake.window(kClaudeLabel)->navigations.size(), 1u);
  EXPECT_EQ(fake.window(kClaudeLabel)->navigations[0], "https://claude.ai/chat/d%2Fe%3Ff");
  EXPECT_EQ(fake.window(kClaudeLabel)->evaluated.size(), 1u);

}

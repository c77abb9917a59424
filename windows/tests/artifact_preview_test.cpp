/*
 * Runs the artifact preview on the fake platform and checks what the workspace is told during a
 * preview's life. The fixture opens the workspace window first, turns the emitted status events
 * into short texts, and moves time on in small steps. The tests make the preview's page stuck or
 * let it answer again, then read those texts, the window's options and which window is in front.
 * Queued work is drained before results are read.
 */
#include "windows/artifact_preview.hpp"

#include <gtest/gtest.h>

#include "platform/fake_platform.hpp"
#include "windows/workspace_window.hpp"

using namespace orv;

namespace {

// platform is declared before app because members are built in that order and app is given
// platform.
struct ArtifactPreviewTest : ::testing::Test {
  FakePlatform platform;
  App app{platform};
  WindowsState windows;

  void SetUp() override { ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok()); }

  // Gives the status events in the order emitted, as "turn_a/1:running", and leaves out other
  // events. Nothing here clears them, so the list grows through a test.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : platform.emitted())
      if (e.event == "artifact-preview-status")
        out.push_back(e.payload["turn_id"].get<std::string>() + ":" + e.payload["state"].get<std::string>());
    return out;
  }
  // Drains after every 250 ms, so that work queued by one step runs before the next. The time is
  // rounded up to whole steps: wait(300) advances 500 ms.
  void wait(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 250) {
      platform.advance(250);
      platform.drain();
    }
  }
};

}  // namespace

TEST_F(ArtifactPreviewTest, APreviewRunsIsolatedAndAStuckOneIsReportedAndStoppedFromTheWorkspace) {
  ASSERT_TRUE(open_artifact_preview(app, windows, "turn_a/1").ok());
  platform.drain();
  const auto* preview = platform.window(kArtifactPreviewLabel);
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(preview->options.isolated);
  EXPECT_FALSE(preview->options.app_page);
  EXPECT_TRUE(preview->options.init_scripts.empty());
  // The slash in the turn id is written %2F, which keeps the id one path segment. open=1 is the
  // count of openings.
  EXPECT_EQ(preview->options.url, "orvanel://artifact/turn_a%2F1?open=1");
  // Its page goes nowhere but its own document, and saves nothing.
  auto nav = preview->on_navigation;
  ASSERT_TRUE(nav);
  EXPECT_TRUE(nav(kArtifactPreviewLabel, {.url = "orvanel://artifact/turn_a%2F1?open=1#part"}));
  EXPECT_FALSE(nav(kArtifactPreviewLabel, {.url = "orvanel://app/index.html"}));
  EXPECT_FALSE(nav(kArtifactPreviewLabel, {.url = "https://example.com/"}));
  EXPECT_FALSE(nav(kArtifactPreviewLabel, {.url = "data:text/plain,hi"}));
  DownloadEvent download{.url = "blob:x", .suggested_name = "x.txt"};
  ASSERT_TRUE(preview->on_download);
  EXPECT_FALSE(preview->on_download(kArtifactPreviewLabel, download));

  // A page that answers is left alone, however long it runs.
  wait(20000);
  // The whole list is compared, so a second "running" sent for an answered probe would fail too.
  EXPECT_EQ(states(), std::vector<std::string>{"turn_a/1:running"});

  // Its script stops answering: reported once, within the bound, then back when it answers.
  platform.set_page_stuck(kArtifactPreviewLabel, true);
  // The limit is counted from an unanswered probe, not from the moment the page got stuck, hence
  // the two extra probe periods.
  wait(kPreviewStuckAfterMs + 2 * kPreviewProbeEveryMs);
  wait(10000);
  EXPECT_EQ(states(), (std::vector<std::string>{"turn_a/1:running", "turn_a/1:not_responding"}));
  platform.set_page_stuck(kArtifactPreviewLabel, false);
  wait(2 * kPreviewProbeEveryMs);
  EXPECT_EQ(states().back(), "turn_a/1:running");

  // Stuck again, and stopped from the workspace: the page's process is ended, the window goes.
  platform.set_page_stuck(kArtifactPreviewLabel, true);
  wait(kPreviewStuckAfterMs + 2 * kPreviewProbeEveryMs);
  EXPECT_EQ(states().back(), "turn_a/1:not_responding");
  ASSERT_TRUE(close_artifact_preview(app, windows).ok());
  platform.drain();
  EXPECT_FALSE(platform.has_window(kArtifactPreviewLabel));
  EXPECT_EQ(states().back(), "turn_a/1:closed");
  // Time goes on after the close to show that a late timer adds no further state.
  wait(10000);
  EXPECT_EQ(states().back(), "turn_a/1:closed");
}

TEST_F(ArtifactPreviewTest, AnotherPreviewReplacesTheFirstAndTheUserClosingOneEndsItsPage) {
  ASSERT_TRUE(open_artifact_preview(app, windows, "turn_a").ok());
  // The first preview is stuck when it is replaced, so a timer of its own that still counted would
  // report not_responding later.
  platform.set_page_stuck(kArtifactPreviewLabel, true);
  ASSERT_TRUE(open_artifact_preview(app, windows, "turn_b").ok());
  platform.drain();
  // The first preview's end is told before the second one's start, so the workspace never hears of
  // two running at once.
  EXPECT_EQ(states(), (std::vector<std::string>{"turn_a:running", "turn_a:closed", "turn_b:running"}));
  EXPECT_EQ(platform.window(kArtifactPreviewLabel)->options.url, "orvanel://artifact/turn_b?open=2");
  EXPECT_EQ(platform.window(kArtifactPreviewLabel)->stops, 0);
  // The first one's late timers change nothing for the second.
  wait(kPreviewStuckAfterMs * 3);
  EXPECT_EQ(states().back(), "turn_b:running");

  platform.set_page_stuck(kArtifactPreviewLabel, true);
  auto closing = platform.send_window_event(kArtifactPreviewLabel, WindowEventKind::CloseRequested);
  // A stuck page does not hold up the user's own close.
  EXPECT_FALSE(closing.prevent_close);
  platform.drain();
  EXPECT_FALSE(platform.has_window(kArtifactPreviewLabel));
  EXPECT_EQ(states().back(), "turn_b:closed");

  EXPECT_FALSE(open_artifact_preview(app, windows, "").ok());
  EXPECT_FALSE(open_artifact_preview(app, windows, "..").ok());
  EXPECT_FALSE(platform.has_window(kArtifactPreviewLabel));
}

TEST_F(ArtifactPreviewTest, TheQuestionOverAStuckPreviewComesWithTheWorkspaceInFront) {
  ASSERT_TRUE(open_artifact_preview(app, windows, "turn_b").ok());
  platform.drain();
  // The preview is put in front first, so that the workspace coming forward later is a visible
  // change.
  ASSERT_TRUE(platform.focus_window(kArtifactPreviewLabel).ok());
  ASSERT_EQ(platform.frontmost(), kArtifactPreviewLabel);
  platform.set_page_stuck(kArtifactPreviewLabel, true);
  // This stops one probe period short of the limit; the next wait adds three, which ends two
  // periods past it, the same bound as in the first test.
  wait(kPreviewStuckAfterMs - kPreviewProbeEveryMs);
  EXPECT_EQ(platform.frontmost(), kArtifactPreviewLabel) << "nothing moves before the question";
  wait(3 * kPreviewProbeEveryMs);
  ASSERT_EQ(states().back(), "turn_b:not_responding");
  EXPECT_EQ(platform.frontmost(), kWorkspaceLabel);
  EXPECT_TRUE(platform.window(kWorkspaceLabel)->focused);
  EXPECT_TRUE(platform.window(kArtifactPreviewLabel)->visible) << "the preview stays until the answer";
}

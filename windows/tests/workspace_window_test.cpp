/*
 * Runs the workspace window and the provider load-error page against a fake platform, with no real
 * window involved. A test builds the shell through ensure_workspace_shell_window, then plays the
 * platform's part by navigating, calling a stored handler or sending a window event. What it
 * checks is what comes back out: the current address, the emitted events or the captured output.
 */
#include "windows/workspace_window.hpp"

#include <gtest/gtest.h>

#include "platform/fake_platform.hpp"
#include "windows/load_error_page.hpp"

using namespace orv;

namespace {

// The platform is declared before the app because members are built in declaration order and the
// app is handed the platform. Both stay in reach of a test, so it can act through one and look at
// the other.
struct WorkspaceWindowTest : ::testing::Test {
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
};

}  // namespace

TEST_F(WorkspaceWindowTest, WorkspaceNavigatesOnlyWithinItsOwnFiles) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"orvanel://app/index.html?workspace=local-first", true},
               {"blob:orvanel://app/5f0c", true},
               {"data:text/html,hi", true},
               {"orvanel://artifact/turn_1?v=12-ab", false},
               {"orvanel://artifactx/turn_1", false},
               {"about:blank", true},
               {"file:///home/u/notes.txt", false},
               {"https://chatgpt.com/", false},
               {"orvanel://apps.example/index.html", false},
               {"javascript:alert(1)", false}};
  for (const auto& c : cases) EXPECT_EQ(workspace_navigation_allowed(c.url), c.allowed) << c.url;
  ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(platform.navigate("workspace-shell", "file:///etc/hostname").ok());
  // The refusal is said (the scheme, not the path), so a wait for it has an event to wait for.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[workspace] refused a navigation to a file: address\n");
  // A refused navigation leaves the page where it was, at the full form of the relative address
  // the shell was built with.
  EXPECT_EQ(*platform.current_url("workspace-shell"), "orvanel://app/index.html?workspace=local-first");
}

TEST_F(WorkspaceWindowTest, FileDragsOnTheWorkspaceBecomePageEvents) {
  ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
  auto drag = platform.window("workspace-shell")->on_file_drag;
  ASSERT_TRUE(drag);
  drag("workspace-shell", {FileDragEvent::Kind::Entered, {}});
  drag("workspace-shell", {FileDragEvent::Kind::Left, {}});
  drag("workspace-shell", {FileDragEvent::Kind::Dropped, {"/home/u/a b.md", "/home/u/c.txt"}});
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "orvanel://drag-enter");
  EXPECT_EQ(events[1].event, "orvanel://drag-leave");
  EXPECT_EQ(events[2].event, "orvanel://drag-drop");
  EXPECT_EQ(events[2].label, "workspace-shell");
  EXPECT_EQ(events[2].payload.dump(), R"({"paths":["/home/u/a b.md","/home/u/c.txt"]})");
}

TEST_F(WorkspaceWindowTest, ExistingShellIsKeptWithoutSecondHandler) {
  ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
  int calls = 0;
  platform.set_window_event_handler("workspace-shell",
                                    [&](const std::string&, WindowEvent&) { ++calls; });
  // The second call has to return before it reaches its handler set-up, so the counting handler is
  // still the one in place and sees the move once.
  ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
  platform.send_window_event("workspace-shell", WindowEventKind::Moved);
  EXPECT_EQ(calls, 1);
}


TEST_F(WorkspaceWindowTest, AProviderPageThatCannotBeReachedIsReportedToTheWorkspace) {
  ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
  for (const char* label : {"chatgpt-service-native", "claude-service-native"}) {
    ASSERT_TRUE(platform.create_window(WindowOptions{.label = label}).ok());
    install_load_error_page(app, windows, label);
  }
  // Drops whatever the set-up emitted, so the count of one below belongs to the failed load alone.
  platform.clear_emitted();
  auto failed = platform.window("claude-service-native")->on_load_failed;
  ASSERT_TRUE(failed);
  auto page = failed("claude-service-native", LoadFailure{"https://claude.ai/chat/x", "Could not resolve", false});
  ASSERT_TRUE(page.has_value());  // the provider window still gets our error page
  auto emitted = platform.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].label, "workspace-shell");
  EXPECT_EQ(emitted[0].event, "provider-unreachable");
  EXPECT_EQ(emitted[0].payload["service"], "claude");
  EXPECT_EQ(emitted[0].payload["url"], "https://claude.ai/chat/x");
  EXPECT_EQ(emitted[0].payload["tls"], false);
}

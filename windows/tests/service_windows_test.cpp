// The provider windows on the fake platform: where they are parked, which pages they keep, the
// window commands and the sign-in surface reports.
#include <gtest/gtest.h>

#include <climits>

#include "platform/fake_platform.hpp"
#include "windows/auth_surface.hpp"
#include "windows/load_error_page.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"
#include "windows/window_commands.hpp"
#include "windows/workspace_window.hpp"

using namespace orv;

namespace {

// These labels are the keys by which the fake platform finds a window, and the error texts the
// tests expect quote the two provider labels in full.
constexpr const char* kWs = "workspace-shell";
constexpr const char* kGpt = "chatgpt-service-native";
constexpr const char* kCl = "claude-service-native";

// Each test gets its own platform, App and WindowsState, so flags and records do not leak between
// tests. The platform is declared before the App because members are built in declaration order
// and the App is constructed from it.
struct ProviderWindowsTest : ::testing::Test {
  FakePlatform platform;
  App app{platform};
  WindowsState windows;

  // Builds the workspace shell, then both provider windows, then gives the workspace a known
  // frame. Later tests expect a parked window at (116, 66), which is this corner (100, 50) moved
  // in by 16 on both axes. A failed ASSERT here stops the test body from running.
  void SetUp() override {
    ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
    ASSERT_TRUE(create_service_webviews(app, windows).ok());
    place_workspace({100, 50}, {1440, 940});
  }
  // Sets the workspace's outer frame (the fake adds its title bar to the inner size).
  void place_workspace(Point pos, Size outer) {
    platform.window(kWs)->position = pos;
    // The fake is given an inner height, so the title bar is taken off first; once the fake adds
    // it back, the outer frame is exactly the size passed in.
    ASSERT_TRUE(platform.set_inner_size(kWs, {outer.width, outer.height - FakePlatform::kTitleBarHeight}).ok());
  }
  // Dereferences the lookup without a check, so call it only while the window exists. Tests that
  // close a window ask platform.has_window() before they use this again.
  FakePlatform::Window& w(const char* label) { return *platform.window(label); }
  // Writes the address straight into the fake instead of navigating, so the navigations record
  // stays free of entries that the code under test did not cause.
  void at(const char* label, const std::string& url) { w(label).url = url; }
  // Looks for a whole-string match among the scripts run in the window; a script that merely
  // contains the wanted text does not count.
  bool evaluated(const char* label, const std::string& script) {
    for (const auto& s : w(label).evaluated)
      if (s == script) return true;
    return false;
  }
  // Clears the run scripts, the navigations and the emitted events, and leaves addresses,
  // positions, visibility, first scripts and error pages as they were. Windows that a test has
  // closed are skipped.
  void reset_records() {
    for (const char* l : {kWs, kGpt, kCl}) {
      if (auto* win = platform.window(l)) {
        win->evaluated.clear();
        win->navigations.clear();
      }
    }
    platform.clear_emitted();
  }
};

// Turns success into the text "<ok>", so a call that wrongly succeeds shows up as a plain mismatch
// against the expected message, and error() is not asked of a successful result.
std::string error_of(const Result<Json>& r) { return r ? std::string("<ok>") : r.error(); }

}  // namespace

// The window starts minimised and marked as opened, so the checks prove that presenting undoes
// both. Parking also clears the opened mark, because the window now sits behind the workspace.
TEST_F(ProviderWindowsTest, PresentingParksBehindTheWorkspaceWhichKeepsTheFocus) {
  w(kGpt).minimized = true;
  app.service_window_opened.chatgpt = true;
  present_service_window(app, kGpt);
  // Wholly inside the workspace's outer frame, the provider's own title bar counted.
  EXPECT_EQ(w(kGpt).position, (Point{116, 66}));
  // The inset is 16 on every side: 1440 - 32 = 1408 wide and 940 - 32 = 908 high. The right edge
  // lands at 116 + 1408 = 1524, 16 short of the workspace's 1540, and the bottom at 66 + 908 =
  // 974, 16 short of 990.
  EXPECT_EQ(w(kGpt).outer, (Size{1440 - 32, 940 - 32}));
  EXPECT_TRUE(w(kGpt).visible);
  EXPECT_FALSE(w(kGpt).minimized);
  EXPECT_TRUE(w(kWs).focused);
  EXPECT_EQ(platform.frontmost(), kWs);
  EXPECT_FALSE(app.service_window_opened.chatgpt);

  // The sums stay at the 32-bit limits instead of wrapping.
  place_workspace({INT32_MIN, INT32_MAX}, {1440, 940});
  present_service_window(app, kCl);
  // The x sum, INT32_MIN + 16, fits and is used as it is. The y sum, INT32_MAX + 16, does not fit,
  // so it stops at INT32_MAX.
  EXPECT_EQ(w(kCl).position, (Point{INT32_MIN + 16, INT32_MAX}));
}

TEST_F(ProviderWindowsTest, WithoutAWorkspacePresentingUsesTheFallbackAndLeavesTheFocus) {
  // Claude gets the focus before the workspace is closed, so the checks at the end can tell
  // whether presenting ChatGPT took it away.
  ASSERT_TRUE(platform.focus_window(kCl).ok());
  ASSERT_TRUE(platform.close_window(kWs).ok());
  w(kGpt).minimized = true;
  present_service_window(app, kGpt);
  EXPECT_EQ(w(kGpt).position, (Point{260, 160}));
  // The fallback sets the inner size, whereas parking behind a workspace is measured on the outer
  // frame.
  EXPECT_EQ(w(kGpt).inner, (Size{920, 680}));
  EXPECT_TRUE(w(kGpt).visible);
  EXPECT_FALSE(w(kGpt).minimized);
  EXPECT_TRUE(w(kCl).focused);
  EXPECT_FALSE(w(kGpt).focused);
}

// In the table, "kept" means the page is left where it is, and "sign_in" marks a kept page that
// must not receive the ChatGPT sidebar script. A host matches when it equals a listed one or ends
// in a dot plus that host, so eu.auth.openai.com passes and notaccounts.google.com does not.
TEST_F(ProviderWindowsTest, OpeningKeepsSignInAndProviderPagesAndSendsAnyOtherHome) {
  struct Case {
    const char* service;
    const char* url;
    bool kept;
    bool sign_in;
  } cases[] = {
      {"chatgpt", "https://accounts.google.com/signin/v2", true, true},
      {"chatgpt", "https://eu.auth.openai.com/authorize", true, true},  // sign-in subdomain
      {"chatgpt", "https://notaccounts.google.com/", false, false},     // no dot boundary
      {"chatgpt", "https://auth.openai.com.evil.example/", false, false},
      {"chatgpt", "https://chatgpt.com/c/abc", true, false},
      {"chatgpt", "https://chat.openai.com/", true, false},
      {"chatgpt", "https://eu.chatgpt.com/g/p", true, false},           // provider subdomain
      {"chatgpt", "https://chatgpt.com.evil.example/", false, false},
      {"chatgpt", "https://claude.ai/chat/x", false, false},
      {"chatgpt", "about:blank", false, false},
      {"claude", "https://claude.ai/chat/x", true, false},
      {"claude", "https://appleid.apple.com/auth", true, true},
      {"claude", "https://chatgpt.com/", false, false},
      {"claude", "", false, false},
  };
  // The cases share the same windows, so each round sets the address, clears the records and
  // resets the opened marks before opening; otherwise an earlier case's navigation or mark would
  // be counted again.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.url);
    const char* label = std::string(c.service) == "claude" ? kCl : kGpt;
    at(label, c.url);
    reset_records();
    app.service_window_opened = {};
    ASSERT_TRUE(open_service_window(app, windows, c.service).ok());
    std::string home = std::string(c.service) == "claude" ? "https://claude.ai/" : "https://chatgpt.com/";
    EXPECT_EQ(w(label).navigations, c.kept ? std::vector<std::string>{} : std::vector<std::string>{home});
    // The minimum-height snippet goes into kept pages of both services, sign-in pages included. It
    // is not run in a page that is being sent home.
    EXPECT_EQ(evaluated(label, min_height_snippet()), c.kept);
    // The ChatGPT scripts go only into a ChatGPT page, never into one being sent home.
    EXPECT_EQ(evaluated(label, sidebar_init_script()),
              std::string(c.service) == "chatgpt" && c.kept && !c.sign_in);
    EXPECT_EQ(service_window_opened_for(app, c.service), true);
    // Opening marks its own service and leaves the other one's mark alone.
    EXPECT_EQ(service_window_opened_for(app, std::string(c.service) == "claude" ? "chatgpt" : "claude"), false);
    // Opening uses the same parked position as presenting, but puts the provider window in front
    // with the focus, where presenting leaves the workspace there.
    EXPECT_EQ(platform.frontmost(), label);
    EXPECT_TRUE(w(label).focused);
    EXPECT_EQ(w(label).position, (Point{116, 66}));
  }
  // A page whose address cannot be read counts as none.
  platform.fail_op(kGpt, "url", "no address");
  reset_records();
  ASSERT_TRUE(open_service_window(app, windows, "chatgpt").ok());
  // The failed address read does not fail the open: the page is treated like one on a foreign host
  // and sent home.
  EXPECT_EQ(w(kGpt).navigations, std::vector<std::string>{"https://chatgpt.com/"});
}

// Covers three ways to fail: a missing Claude window, a missing ChatGPT window under an inexact
// name, and a refused navigation.
TEST_F(ProviderWindowsTest, OpeningFailuresChangeNothing) {
  ASSERT_TRUE(platform.close_window(kCl).ok());
  EXPECT_EQ(error_of(open_service_window(app, windows, "claude")), "service webview 'claude-service-native' not found");
  ASSERT_TRUE(platform.close_window(kGpt).ok());
  // The capitalised name still resolves to the ChatGPT label, as the error shows, but it does not
  // trigger the building of a new window.
  EXPECT_EQ(error_of(open_service_window(app, windows, "Chatgpt")), "service webview 'chatgpt-service-native' not found");
  EXPECT_FALSE(platform.has_window(kGpt));

  // Exactly "chatgpt" builds the missing window and goes on.
  ASSERT_TRUE(open_service_window(app, windows, "chatgpt").ok());
  ASSERT_TRUE(platform.has_window(kGpt));
  EXPECT_TRUE(w(kGpt).visible);
  EXPECT_TRUE(app.service_window_opened.chatgpt);

  // The successful open just above set this mark, so it is reset to let the last check show that
  // the failing call did not set it.
  app.service_window_opened = {};
  // A foreign address forces the open to navigate home, which is the step made to fail on the next
  // line. The error comes back before the window is shown or marked as opened.
  at(kGpt, "https://elsewhere.example/");
  platform.fail_op(kGpt, "navigate", "the view refused");
  w(kGpt).visible = false;
  EXPECT_EQ(error_of(open_service_window(app, windows, "chatgpt")), "the view refused");
  EXPECT_FALSE(w(kGpt).visible);
  EXPECT_FALSE(app.service_window_opened.chatgpt);
}

TEST_F(ProviderWindowsTest, ChatgptHostTestsAreExactOrDotSuffix) {
  const ProviderHosts& h = app.hosts;
  EXPECT_TRUE(on_service_hosts(h, "chatgpt", "https://chatgpt.com/"));
  EXPECT_TRUE(on_service_hosts(h, "chatgpt", "https://eu.chat.openai.com/c/1"));
  EXPECT_FALSE(on_service_hosts(h, "chatgpt", "https://chatgpt.com.evil.example/"));
  EXPECT_FALSE(on_service_hosts(h, "chatgpt", "https://notchatgpt.com/"));
  EXPECT_FALSE(on_service_hosts(h, "chatgpt", ""));
  EXPECT_TRUE(is_chatgpt_home_url(h, "https://chatgpt.com/"));
  // An address with no path at all counts as home, just like one ending in a slash; a conversation
  // path such as /c/abc does not.
  EXPECT_TRUE(is_chatgpt_home_url(h, "https://chat.openai.com"));
  EXPECT_FALSE(is_chatgpt_home_url(h, "https://chatgpt.com/c/abc"));
  EXPECT_FALSE(is_chatgpt_home_url(h, "https://chatgpt.com.evil.example/"));
  EXPECT_FALSE(is_chatgpt_home_url(h, "about:blank"));
}

TEST_F(ProviderWindowsTest, RevealTakesOnlyTheTwoExactNames) {
  windows.active_service = ActiveService::Claude;
  w(kGpt).visible = true;
  w(kCl).visible = true;
  reset_records();
  // The name is checked before any state changes: with a capital C the active service, both
  // windows' visibility and Claude's page stay as they were.
  EXPECT_EQ(error_of(reveal_service_window(app, windows, "Claude")), "unsupported service: Claude");
  EXPECT_EQ(windows.active_service, ActiveService::Claude);
  EXPECT_TRUE(w(kGpt).visible);
  EXPECT_TRUE(w(kCl).visible);
  EXPECT_TRUE(w(kCl).navigations.empty());

  // Claude's tab: the ChatGPT window goes away, Claude is parked and sent home from another host;
  // from its sign-in page it is not, the user may be typing there.
  at(kCl, "https://accounts.google.com/");
  reset_records();
  ASSERT_TRUE(reveal_service_window(app, windows, "claude").ok());
  EXPECT_TRUE(w(kCl).navigations.empty());
  // Sets ChatGPT active and both opened marks, so that the next reveal has a visible effect on
  // each of them.
  windows.active_service = ActiveService::Chatgpt;
  app.service_window_opened = {true, true};
  at(kCl, "https://claude.ai.evil.example/");
  ASSERT_TRUE(reveal_service_window(app, windows, "claude").ok());
  EXPECT_EQ(windows.active_service, ActiveService::Claude);
  EXPECT_FALSE(w(kGpt).visible);
  // One navigation in total, although Claude was revealed twice since the records were cleared:
  // the reveal from the sign-in page added none.
  EXPECT_EQ(w(kCl).navigations, std::vector<std::string>{"https://claude.ai/"});
  EXPECT_EQ(w(kCl).position, (Point{116, 66}));
  EXPECT_EQ(platform.frontmost(), kWs);
  // Both marks are cleared, ChatGPT's because its window is hidden and Claude's because its window
  // is parked behind the workspace instead of opened in front.
  EXPECT_FALSE(app.service_window_opened.chatgpt);
  EXPECT_FALSE(app.service_window_opened.claude);

  // With the other window missing the requested one is still presented; a subdomain page stays.
  ASSERT_TRUE(platform.close_window(kCl).ok());
  at(kGpt, "https://eu.chatgpt.com/c/1");
  reset_records();
  ASSERT_TRUE(reveal_service_window(app, windows, "chatgpt").ok());
  EXPECT_TRUE(w(kGpt).navigations.empty());
  EXPECT_TRUE(w(kGpt).visible);
  // Reveal does not build a missing Claude window; it reports the full window label.
  EXPECT_EQ(error_of(reveal_service_window(app, windows, "claude")), "service webview 'claude-service-native' not found");
}

TEST_F(ProviderWindowsTest, SwitchTabNeedsBothWindowsBeforeAnythingMoves) {
  w(kGpt).position = {5, 6};
  w(kGpt).visible = true;
  ASSERT_TRUE(platform.close_window(kCl).ok());
  // Even the unknown name "other" gets the missing-window error, so the windows are looked up
  // before the name is checked. Asking for "chatgpt", whose own window exists, fails as well,
  // because the switch needs the pair.
  for (const char* service : {"claude", "chatgpt", "other"}) {
    EXPECT_EQ(error_of(switch_tab(app, service)), "claude-service not found") << service;
  }
  EXPECT_EQ(w(kGpt).position, (Point{5, 6}));
  EXPECT_TRUE(w(kGpt).visible);
  EXPECT_TRUE(platform.emitted().empty());
}

TEST_F(ProviderWindowsTest, SwitchTabGivesClaudeTheChatgptFrameAndAnnouncesIt) {
  w(kGpt).position = {30, 40};
  ASSERT_TRUE(platform.set_inner_size(kGpt, {1000, 700}).ok());
  w(kGpt).visible = true;
  // With both windows present the name check is reached, and it is case-sensitive. The refused
  // call emits no event.
  EXPECT_EQ(error_of(switch_tab(app, "Claude")), "unsupported service: Claude");
  EXPECT_TRUE(platform.emitted().empty());
  ASSERT_TRUE(switch_tab(app, "claude").ok());
  EXPECT_EQ(w(kCl).position, (Point{30, 40}));
  // The inner size is what gets copied; the outer frames then match too, since the fake adds the
  // same title bar to both.
  EXPECT_EQ(w(kCl).inner, (Size{1000, 700}));
  EXPECT_EQ(w(kCl).outer, w(kGpt).outer);
  EXPECT_TRUE(w(kCl).visible);
  EXPECT_FALSE(w(kGpt).visible);
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "service-tab-changed");
  EXPECT_EQ(events[0].payload.dump(), R"({"service":"claude"})");
}

// set_webviews_visible changes visibility and leaves the opened marks alone, while
// hide_service_window also clears the mark of the window it hides.
TEST_F(ProviderWindowsTest, HideAndVisibilityCommands) {
  app.service_window_opened = {true, true};
  w(kGpt).visible = w(kCl).visible = true;
  ASSERT_TRUE(set_webviews_visible(app, false).ok());
  EXPECT_FALSE(w(kGpt).visible);
  EXPECT_FALSE(w(kCl).visible);
  EXPECT_TRUE(app.service_window_opened.chatgpt && app.service_window_opened.claude);
  ASSERT_TRUE(set_webviews_visible(app, true).ok());
  EXPECT_TRUE(w(kGpt).visible && w(kCl).visible);

  ASSERT_TRUE(hide_service_window(app, "anything").ok());  // the ChatGPT window
  EXPECT_FALSE(w(kGpt).visible);
  EXPECT_FALSE(app.service_window_opened.chatgpt);
  EXPECT_TRUE(app.service_window_opened.claude);
  platform.fail_op(kCl, "hide", "cannot hide");
  // The failure of the hide is passed back to the caller, yet the mark is already false by then,
  // so a failed hide does not restore it.
  EXPECT_EQ(error_of(hide_service_window(app, "claude")), "cannot hide");
  EXPECT_FALSE(app.service_window_opened.claude);  // cleared before the hide

  ASSERT_TRUE(platform.close_window(kCl).ok());
  // The two commands name the missing window differently: this one says "claude-service", the hide
  // command gives the full label.
  EXPECT_EQ(error_of(set_webviews_visible(app, true)), "claude-service not found");
  EXPECT_EQ(error_of(hide_service_window(app, "claude")), "service webview 'claude-service-native' not found");
}

TEST_F(ProviderWindowsTest, OpenClaudeConversationPointsThePageWithoutShowingIt) {
  at(kCl, "https://claude.ai/chat/known-1");
  // Each of these leaves the page alone: a local- id, a blank one, and the conversation already on
  // screen. Spaces, tabs and newlines at the ends are trimmed before comparing, so "\tknown-1\n"
  // equals known-1.
  for (const char* id : {" local-x ", "   ", "known-1", "\tknown-1\n"}) {
    ASSERT_TRUE(open_claude_conversation(app, id).ok()) << id;
  }
  EXPECT_TRUE(w(kCl).navigations.empty());
  ASSERT_TRUE(open_claude_conversation(app, " 5f1e-ab ").ok());
  // An id goes in as one segment: it cannot climb to another path or add a query.
  ASSERT_TRUE(open_claude_conversation(app, "../../logout?x=1").ok());
  // The first id loses its outer spaces. In the second, each "/" becomes %2F, "?" becomes %3F and
  // "=" becomes %3D, while the dots stay, so the whole id remains one segment after /chat/.
  EXPECT_EQ(w(kCl).navigations,
            (std::vector<std::string>{"https://claude.ai/chat/5f1e-ab",
                                      "https://claude.ai/chat/..%2F..%2Flogout%3Fx%3D1"}));
  EXPECT_FALSE(w(kCl).visible);
  // An id the address reader would take for a step along the path names no conversation.
  for (const char* id : {"..", ".", "%2E%2e", ".%2E"}) {
    // "%2E" in either case stands for a dot, so "%2E%2e" and ".%2E" both read as ".."; the raw
    // text alone would not reveal it. The error repeats the id as it was given.
    auto r = open_claude_conversation(app, id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), std::string("not a conversation id: ") + id);
  }
  EXPECT_EQ(w(kCl).navigations.size(), 2u);
  ASSERT_TRUE(platform.close_window(kCl).ok());
  // A missing Claude window is not an error here, unlike in the open, reveal and hide commands.
  EXPECT_TRUE(open_claude_conversation(app, "abc").ok());
}

// Both indexed flags start true, so the checks show that signing out of one service clears its own
// flag and leaves the other's for its own sign-out.
TEST_F(ProviderWindowsTest, SignOutNavigatesToTheLogoutPage) {
  app.provider_indexed_since_auth.chatgpt = true;
  app.provider_indexed_since_auth.claude = true;
  ASSERT_TRUE(platform.close_window(kGpt).ok());
  ASSERT_TRUE(sign_out_provider(app, windows, "chatgpt").ok());
  // The window was closed just before, so signing out of ChatGPT built it again. Claude gets no
  // such rebuild and ends in the not-found error at the end of this test.
  ASSERT_TRUE(platform.has_window(kGpt));
  EXPECT_EQ(w(kGpt).navigations, std::vector<std::string>{"https://chatgpt.com/auth/logout"});
  EXPECT_TRUE(w(kGpt).visible && w(kGpt).focused);
  EXPECT_FALSE(app.provider_indexed_since_auth.chatgpt);
  EXPECT_TRUE(app.provider_indexed_since_auth.claude);

  ASSERT_TRUE(sign_out_provider(app, windows, "claude").ok());
  EXPECT_EQ(w(kCl).navigations, std::vector<std::string>{"https://claude.ai/logout"});
  EXPECT_FALSE(app.provider_indexed_since_auth.claude);
  ASSERT_TRUE(platform.close_window(kCl).ok());
  EXPECT_EQ(error_of(sign_out_provider(app, windows, "claude")), "service webview 'claude-service-native' not found");
}

TEST_F(ProviderWindowsTest, PageScriptCommands) {
  reset_records();
  // "claude" is accepted and does nothing: the call succeeds and no script runs in either window.
  ASSERT_TRUE(reinject_thread_hide_css(app, "claude").ok());
  EXPECT_TRUE(w(kGpt).evaluated.empty());
  EXPECT_TRUE(w(kCl).evaluated.empty());
  ASSERT_TRUE(reinject_thread_hide_css(app, "chatgpt").ok());
  EXPECT_EQ(w(kGpt).evaluated, std::vector<std::string>{sidebar_init_script()});
  ASSERT_TRUE(navigate_provider_to_new_chat(app).ok());
  // Checks the last entry because the sidebar script from the previous call is still in the
  // record.
  EXPECT_EQ(w(kGpt).evaluated.back(), new_chat_script());
  platform.fail_op(kGpt, "eval", "view gone");
  EXPECT_EQ(error_of(navigate_provider_to_new_chat(app)), "view gone");
  ASSERT_TRUE(platform.close_window(kGpt).ok());
  // With the same window missing, the new-chat command and the CSS command give different
  // messages, so both texts are pinned.
  EXPECT_EQ(error_of(navigate_provider_to_new_chat(app)), "ChatGPT webview not found");
  EXPECT_EQ(error_of(reinject_thread_hide_css(app, "chatgpt")), "service webview 'chatgpt-service-native' not found");
}

// --- sign-in surface reports ---

TEST_F(ProviderWindowsTest, ARepeatedReportActsOnce) {
  // A conversation page, not the home page, so the report is expected to raise the window without
  // moving it to the sign-in address.
  at(kGpt, "https://chatgpt.com/c/1");
  app.provider_indexed_since_auth.chatgpt = true;
  // A signed-in page's first report of false is already known.
  testing::internal::CaptureStdout();
  // The surface counts as absent until a report says otherwise, so a first report of false changes
  // nothing and prints nothing.
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "chatgpt", false).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "chatgpt", true).ok());
  // The focus is dropped by hand between two equal reports; a second raise would set it again and
  // be caught below.
  w(kGpt).focused = false;
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "chatgpt", true).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[provider-auth] chatgpt login surface appeared\n");
  EXPECT_FALSE(w(kGpt).focused);  // the repeat did nothing
  EXPECT_TRUE(w(kGpt).navigations.empty());  // not the home page: only brought forward
  EXPECT_FALSE(app.provider_indexed_since_auth.chatgpt);
  EXPECT_TRUE(app.service_window_opened.chatgpt);
  EXPECT_EQ(w(kGpt).position, (Point{116, 66}));

  testing::internal::CaptureStdout();
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "chatgpt", false).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[provider-auth] chatgpt login surface cleared; awaiting session proof\n");
  // When the surface clears, the window stays visible and marked as opened; the false report does
  // not park or hide it.
  EXPECT_TRUE(app.service_window_opened.chatgpt);
  EXPECT_TRUE(w(kGpt).visible);
}

TEST_F(ProviderWindowsTest, TheActiveHomePageGoesToSignInAndComesForward) {
  at(kGpt, "https://chatgpt.com/");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "chatgpt", true).ok());
  testing::internal::GetCapturedStdout();
  // On the home page the report also navigates to the sign-in address, where %2F is an encoded
  // "/". The same report on /c/1 in the previous test caused no navigation.
  EXPECT_EQ(w(kGpt).navigations, std::vector<std::string>{"https://chatgpt.com/auth/login?next=%2F"});
  EXPECT_TRUE(w(kGpt).visible);
  EXPECT_TRUE(w(kGpt).focused);
  EXPECT_EQ(platform.frontmost(), kGpt);
  EXPECT_TRUE(app.service_window_opened.chatgpt);
}

TEST_F(ProviderWindowsTest, ABackgroundServicesSignInSurfaceIsHidden) {
  // ChatGPT is active, so Claude is the background service here. Claude's flags and visibility are
  // all set beforehand, so that each change made by the report can be seen.
  windows.active_service = ActiveService::Chatgpt;
  ASSERT_TRUE(platform.focus_window(kWs).ok());
  app.provider_indexed_since_auth.claude = true;
  app.service_window_opened.claude = true;
  w(kCl).visible = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "claude", true).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[provider-auth] claude login surface appeared\n");
  EXPECT_FALSE(w(kCl).visible);
  EXPECT_FALSE(app.service_window_opened.claude);
  // The indexed flag is cleared for a background service too, although its window is hidden
  // instead of raised.
  EXPECT_FALSE(app.provider_indexed_since_auth.claude);
  EXPECT_TRUE(w(kWs).focused);
}

TEST_F(ProviderWindowsTest, AReportForAMissingWindowFailsOnceThenRepeatsAreDropped) {
  ASSERT_TRUE(platform.close_window(kCl).ok());
  EXPECT_EQ(error_of(report_provider_auth_surface(app, windows, "claude", true)),
            "service webview 'claude-service-native' not found");
  // The surface state is remembered even when acting on it failed, so the same report counts as a
  // repeat and succeeds without looking for the window again.
  EXPECT_TRUE(report_provider_auth_surface(app, windows, "claude", true).ok());
  // "chatgpt" builds its missing window.
  ASSERT_TRUE(platform.close_window(kGpt).ok());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(report_provider_auth_surface(app, windows, "chatgpt", true).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(platform.has_window(kGpt));
}

TEST_F(ProviderWindowsTest, TheObserverCarriesItsServiceAsALiteral) {
  // The name carries a quote and a closing script tag, so pasting it in unescaped would leave that
  // tag in the script, which the next checks rule out. They also require the placeholder to be
  // gone.
  std::string script = build_auth_surface_observer_script("claude\"</script>");
  EXPECT_NE(script.find("report_provider_auth_surface"), std::string::npos);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("__SERVICE__"), std::string::npos);
  // Both windows install it after their own first script.
  EXPECT_EQ(w(kGpt).init_scripts.back(), build_auth_surface_observer_script("chatgpt"));
  // back() is the last script installed, so a script added after the observer in either window
  // would break this check.
  EXPECT_EQ(w(kCl).init_scripts.back(), build_auth_surface_observer_script("claude"));
}

// --- our page for pages that cannot load ---

TEST_F(ProviderWindowsTest, AFailedLoadShowsOurPageWithTheAddressAsText) {
  testing::internal::CaptureStdout();
  platform.fail_load(kGpt, {"https://chatgpt.com/c/<script>alert(1)</script>?a=1&b=\"2\"",
                            "Could not connect: Connection refused", false});
  // The final true marks a certificate failure and selects the page that speaks of a secure
  // connection; the ChatGPT failure above passes false and shows its own message.
  platform.fail_load(kCl, {"https://claude.ai/", "Unacceptable TLS certificate", true});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(w(kGpt).error_pages.size(), 1u);
  const std::string& page = w(kGpt).error_pages[0];
  // The address is escaped as HTML text: "<" becomes &lt;, "&" becomes &amp; and the double quote
  // becomes &quot;. The next check confirms that no live script tag is left.
  EXPECT_NE(page.find("https://chatgpt.com/c/&lt;script&gt;alert(1)&lt;/script&gt;?a=1&amp;b=&quot;2&quot;"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("Could not connect: Connection refused"), std::string::npos);
  EXPECT_NE(page.find(">Retry</button>"), std::string::npos);
  // at(0) throws when no error page was recorded, so a missing Claude page fails the test instead
  // of reading past the end.
  EXPECT_NE(w(kCl).error_pages.at(0).find("secure connection"), std::string::npos);
  // Leftover braces would mean that a template field was not filled in.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

// Every window's first frame is its page's colour: the workspace its own dark one, each
// provider window its provider's dark background, never the toolkit's white.
TEST_F(ProviderWindowsTest, EveryWindowIsDarkBeforeItsPagePaints) {
  const std::pair<const char*, ViewColour> expected[] = {
      {kWs, ViewColour{0x0d, 0x11, 0x10}}, {kGpt, ViewColour{0x21, 0x21, 0x21}}, {kCl, ViewColour{0x26, 0x26, 0x24}}};
  // Checks the background stored for the window itself, with no page content involved; the label
  // printed on failure tells which window is wrong.
  for (const auto& [label, colour] : expected) EXPECT_EQ(platform.background(label), colour) << label;
  // A ChatGPT window built again (after it was closed) is too.
  ASSERT_TRUE(platform.close_window(kGpt).ok());
  // Calls the builder directly, so the colour must be set there and not by a later step such as
  // opening or presenting.
  ASSERT_TRUE(create_chatgpt_service_webview(app, windows).ok());
  EXPECT_EQ(platform.background(kGpt), (ViewColour{0x21, 0x21, 0x21}));
}

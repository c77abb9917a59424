// The provider windows' navigation rule and page-load steps on the fake platform.
#include <gtest/gtest.h>

#include <future>

#include "platform/fake_platform.hpp"
#include "windows/page_loads.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"
#include "windows/workspace_window.hpp"

using namespace orv;

namespace {

constexpr const char* kGpt = "chatgpt-service-native";
constexpr const char* kCl = "claude-service-native";

struct PageLoadsTest : ::testing::Test {
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  std::vector<std::string> log;

  void SetUp() override {
    ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
    ASSERT_TRUE(create_service_webviews(app, windows).ok());
    platform.clear_emitted();
    windows.page_hooks.register_visited_thread = [this](const std::string& s, const std::string& u) {
      log.push_back("register " + s + " " + u + " after " +
                    std::to_string(platform.window(s == "claude" ? kCl : kGpt)->refused_evals.size() +
                                   platform.window(s == "claude" ? kCl : kGpt)->evaluated.size()));
    };
  }
  FakePlatform::Window& w(const char* label) { return *platform.window(label); }
  std::string finish(const char* label, const std::string& url) {
    ::testing::internal::CaptureStdout();
    platform.finish_load(label, url);
    return ::testing::internal::GetCapturedStdout();
  }
};

// What a provider window said of a refused navigation: "" when it said nothing.
std::string refusal(const std::string& said, const std::string& service) {
  std::string head = "[provider-window] " + service + " refused a navigation to ";
  if (said.rfind(head, 0) != 0 || said.back() != '\n') return said.empty() ? "" : "unexpected: " + said;
  return said.substr(head.size(), said.size() - head.size() - 1);
}

}  // namespace

TEST_F(PageLoadsTest, OnlyWebPagesMayTakeTheMainFrameAndEachIsReported) {
  struct Case {
    const char* url;
    bool main_frame;
    bool allowed;
    bool reported;
    const char* said;  // what the console line says was refused; "" for no line
  } cases[] = {
      {"about:config", true, false, false, "a about: address"},
      {"data:text/html,<p>x</p>", true, false, false, "a data: address"},
      {"blob:https://chatgpt.com/5f0c", true, false, false, "a blob: address"},
      {"javascript:alert(1)", true, false, false, "a javascript: address"},
      {"orvanel://app/index.html", true, false, false, "a orvanel: address"},
      {"file:///etc/passwd", true, false, false, "a file: address"},  // the scheme only, never the path
      {"FILE:///home/u/notes.txt", true, false, false, "a file: address"},
      {"", true, false, false, "an address without a scheme"},
      {"http://any.example/page", true, true, true, ""},
      {"HTTPS://accounts.google.com/o/oauth2", true, true, true, ""},
      {"data:text/html,frame", false, true, false, ""},  // a sub-frame's load passes unreported
      {"about:srcdoc", true, true, false, ""},
      {"about:blank", true, false, false, "a about: address"},  // would blank the provider page
  };
  for (const auto& c : cases) {
    platform.clear_emitted();
    NavigationRequest r{c.url, c.main_frame, false};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(w(kGpt).on_navigation(kGpt, r), c.allowed) << c.url;
    // A refusal is said, so that whoever waits it out has something to wait for.
    EXPECT_EQ(refusal(::testing::internal::GetCapturedStdout(), "chatgpt"), c.said) << c.url;
    auto events = platform.emitted();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u) << c.url;
    if (c.reported) {
      EXPECT_EQ(events[0].event, "service-navigation");
      EXPECT_EQ(events[0].payload.dump(), Json({{"service", "chatgpt"}, {"url", c.url}}).dump());
    }
  }
  platform.clear_emitted();
  EXPECT_TRUE(w(kCl).on_navigation(kCl, {"https://claude.ai/chat/1", true, true}));
  EXPECT_EQ(platform.emitted().at(0).payload.dump(), R"({"service":"claude","url":"https://claude.ai/chat/1"})");
}

TEST_F(PageLoadsTest, AFollowedLinkToAPagesOwnFileIsSavedNeverShown) {
  struct Case {
    const char* url;
    bool link_click;
    bool download;
  } cases[] = {
      {"blob:https://chatgpt.com/5f0c-77", true, true},
      {"data:text/csv;base64,YSxiCg==", true, true},
      {"BLOB:https://claude.ai/1", true, true},
      // Not a followed link: a script's or a frame's navigation stays refused.
      {"blob:https://chatgpt.com/5f0c-77", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"about:blank", true, false},
      {"javascript:alert(1)", true, false},
      {"file:///etc/passwd", true, false},
  };
  for (const char* label : {kGpt, kCl}) {
    for (const auto& c : cases) {
      platform.clear_emitted();
      NavigationRequest r{c.url, true, false, c.link_click};
      ::testing::internal::CaptureStdout();
      EXPECT_FALSE(w(label).on_navigation(label, r)) << c.url;
      EXPECT_EQ(r.download_instead, c.download) << label << " " << c.url;
      // A download is not a refusal: only the refused ones are said.
      std::string said = refusal(::testing::internal::GetCapturedStdout(), label == kGpt ? "chatgpt" : "claude");
      EXPECT_EQ(said.empty(), c.download) << label << " " << c.url << ": " << said;
      EXPECT_TRUE(platform.emitted().empty()) << c.url;
    }
    // None of these told the page anything; the page's own file opened in its place after a
    // click is not saved either, and the page says so.
    const auto& shown = w(label).evaluated;
    const std::string notice = build_page_toast_script(kFileOpenedInPlaceText);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), notice), 0) << label;
    for (const char* url : {"blob:https://chatgpt.com/5f0c-78", "data:text/csv,a"}) {
      NavigationRequest clicked{url, true, true, false};
      ::testing::internal::CaptureStdout();
      EXPECT_FALSE(w(label).on_navigation(label, clicked));
      (void)::testing::internal::GetCapturedStdout();
      EXPECT_FALSE(clicked.download_instead);
    }
    EXPECT_EQ(std::count(shown.begin(), shown.end(), notice), 1) << label;
  }
}

TEST_F(PageLoadsTest, NavigationEventsNameTheirWindowsService) {
  platform.clear_emitted();
  EXPECT_TRUE(w(kCl).on_navigation(kCl, {"https://claude.ai/chat/1", true, true}));
  EXPECT_EQ(platform.emitted().at(0).payload.dump(), R"({"service":"claude","url":"https://claude.ai/chat/1"})");
}

TEST_F(PageLoadsTest, TheChatgptStepsRunInOrderEvenWhenEveryEvaluationFails) {
  windows.page_hooks.pending_import_resume_script = [] { return std::string("/*import*/"); };
  windows.page_hooks.chatgpt_index_script = [](const std::string& s) -> Result<std::string> {
    return "/*listing " + s + "*/";
  };
  platform.fail_op(kGpt, "eval", "the view refuses scripts");
  std::string out = finish(kGpt, "https://chatgpt.com/c/abc");
  EXPECT_EQ(out, "[chatgpt] page finished: https://chatgpt.com/c/abc\n");
  const auto& refused = w(kGpt).refused_evals;
  ASSERT_EQ(refused.size(), 5u);
  EXPECT_EQ(refused[0], nav_controls_script());
  EXPECT_EQ(refused[1], sidebar_init_script());
  EXPECT_EQ(refused[2], "/*import*/");
  EXPECT_EQ(refused[3], pending_bridge_resume_script());
  EXPECT_NE(refused[4].find("/*listing chatgpt*/"), std::string::npos);
  EXPECT_NE(refused[4].find("__orvanelLastProviderIndexAt"), std::string::npos);
  EXPECT_EQ(log, std::vector<std::string>{"register chatgpt https://chatgpt.com/c/abc after 4"});
}

TEST_F(PageLoadsTest, StartedLoadsAndTheWorkspaceOnlyPrint) {
  ::testing::internal::CaptureStdout();
  w(kGpt).on_page_load(kGpt, PageLoadKind::Started, "https://chatgpt.com/");
  w(kCl).on_page_load(kCl, PageLoadKind::Started, "https://claude.ai/");
  auto& ws = *platform.window("workspace-shell");
  ws.on_page_load("workspace-shell", PageLoadKind::Finished, "orvanel://app/index.html");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[chatgpt] page started: https://chatgpt.com/\n"
            "[claude] page started: https://claude.ai/\n"
            "[workspace] page finished: orvanel://app/index.html\n");
  EXPECT_TRUE(w(kGpt).evaluated.empty());
  EXPECT_TRUE(w(kCl).evaluated.empty());
  EXPECT_TRUE(ws.evaluated.empty());
  EXPECT_TRUE(log.empty());
}

// A send is handed only into a loaded page: the handler keeps whether a load is under way,
// and gives the kept send (by the loaded address) just before the resume script runs.
TEST_F(PageLoadsTest, TheChatgptLoadIsTrackedAndAKeptSendGoesInBeforeTheResumeScript) {
  std::vector<std::string> asked;
  windows.page_hooks.pending_bridge_handoff_script = [&](const std::string& url) -> std::optional<std::string> {
    asked.push_back(url);
    return std::string("/*kept send*/");
  };
  w(kGpt).on_page_load(kGpt, PageLoadKind::Started, "https://chatgpt.com/c/abc");
  EXPECT_TRUE(app.provider_page_loading.chatgpt);
  EXPECT_TRUE(asked.empty());
  finish(kGpt, "https://chatgpt.com/c/abc");
  EXPECT_FALSE(app.provider_page_loading.chatgpt);
  EXPECT_EQ(asked, std::vector<std::string>{"https://chatgpt.com/c/abc"});
  EXPECT_EQ(w(kGpt).evaluated,
            (std::vector<std::string>{nav_controls_script(), sidebar_init_script(), "/*kept send*/",
                                      pending_bridge_resume_script()}));
}

TEST_F(PageLoadsTest, WithoutTheListingTheChatgptIndexStepIsSkipped) {
  finish(kGpt, "https://chatgpt.com/");
  EXPECT_EQ(w(kGpt).evaluated,
            (std::vector<std::string>{nav_controls_script(), sidebar_init_script(),
                                      pending_bridge_resume_script()}));
}

TEST_F(PageLoadsTest, TheClaudeArtifactScanWaitsForItsConversation) {
  int index_runs = 0;
  windows.page_hooks.claude_index_script = [&] { ++index_runs; return std::string("/*claude index*/"); };
  std::vector<std::string> scans;
  windows.page_hooks.claude_artifact_script = [&](const std::string& id) -> Result<std::string> {
    scans.push_back(id);
    return "/*scan " + id + "*/";
  };
  windows.pending_claude_artifact_scan.remote_thread_id = "conv-9";
  finish(kCl, "https://claude.ai/login");
  EXPECT_EQ(index_runs, 1);
  EXPECT_TRUE(scans.empty());
  EXPECT_EQ(windows.pending_claude_artifact_scan.remote_thread_id, std::optional<std::string>("conv-9"));
  finish(kCl, "https://claude.ai/chat/conv-9");
  finish(kCl, "https://claude.ai/chat/conv-9");
  EXPECT_EQ(scans, std::vector<std::string>{"conv-9"});
  EXPECT_FALSE(windows.pending_claude_artifact_scan.remote_thread_id);
  EXPECT_EQ(index_runs, 3);
  // Per load: the bar, the index, then the scan where one is due.
  EXPECT_EQ(w(kCl).evaluated,
            (std::vector<std::string>{nav_controls_script(), "/*claude index*/", nav_controls_script(),
                                      "/*claude index*/", "/*scan conv-9*/", nav_controls_script(),
                                      "/*claude index*/"}));
  // A blank id names no conversation, so no page is scanned for it; nor is a page whose
  // address merely holds the id.
  windows.pending_claude_artifact_scan.remote_thread_id = "";
  finish(kCl, "https://claude.ai/");
  windows.pending_claude_artifact_scan.remote_thread_id = "conv";
  finish(kCl, "https://claude.ai/chat/conv-9");
  EXPECT_EQ(scans, std::vector<std::string>{"conv-9"});
  EXPECT_EQ(log.front(), "register claude https://claude.ai/login after 1");
}

TEST_F(PageLoadsTest, OffTheProvidersHostsAPageGetsOnlyTheNavigationBar) {
  int claude_index = 0;
  windows.page_hooks.claude_index_script = [&] { ++claude_index; return std::string("/*claude index*/"); };
  windows.page_hooks.claude_artifact_script = [](const std::string& id) -> Result<std::string> {
    return "/*scan " + id + "*/";
  };
  windows.page_hooks.pending_import_resume_script = [] { return std::string("/*import*/"); };
  windows.page_hooks.chatgpt_index_script = [](const std::string&) -> Result<std::string> {
    return std::string("/*listing*/");
  };
  windows.pending_claude_artifact_scan.remote_thread_id = "";
  // Foreign sites, look-alike hosts, sign-in pages and the other provider's site.
  for (const char* url : {"https://evil.example/c/abc", "https://chatgpt.com.evil.example/c/abc",
                          "https://auth.openai.com/log-in?next=/c/abc", "https://claude.ai/chat/x",
                          "http://chatgpt.com/c/abc"}) {
    finish(kGpt, url);
  }
  for (const char* url : {"https://evil.example/chat/x", "https://accounts.google.com/o/oauth2",
                          "https://chatgpt.com/chat/x", "https://claude.ai.evil.example/chat/x"}) {
    finish(kCl, url);
  }
  EXPECT_EQ(w(kGpt).evaluated, std::vector<std::string>(5, nav_controls_script()));
  EXPECT_EQ(w(kCl).evaluated, std::vector<std::string>(4, nav_controls_script()));
  EXPECT_EQ(claude_index, 0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(windows.pending_claude_artifact_scan.remote_thread_id, std::optional<std::string>(""));
}

// A provider window that could not load its page shows our error page until a page of the
// provider's own has loaded, and only then tells the workspace that it can be reached again. The
// failed load finishes before the error page's own load starts: without an address when nothing
// stood in the window, at the standing page's address when a load from our error page (its Retry,
// a refused send's way home) failed again.
TEST_F(PageLoadsTest, OnlyAPageOfTheProvidersOwnEndsTheErrorPage) {
  struct Step {
    char kind;  // 'S' started, 'X' failed, 'F' finished
    const char* url;
  };
  const std::string home = "https://chatgpt.com/";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool unreachable;
  } cases[] = {
      {"the first load fails", {{'S', "https://chatgpt.com/"}, {'X', ""}, {'F', ""}, {'S', ""}, {'F', ""}}, true},
      {"a load from the error page fails again",
       {{'S', ""}, {'X', ""}, {'F', ""}, {'S', ""}, {'F', ""},
        {'S', ""}, {'X', ""}, {'F', "https://chatgpt.com/"}, {'S', ""}, {'F', "https://chatgpt.com/"}},
       true},
      {"a load from the error page under way",
       {{'S', ""}, {'X', ""}, {'F', ""}, {'S', ""}, {'F', ""}, {'S', "https://chatgpt.com/"}},
       true},
      {"the provider's page loads after all",
       {{'S', ""}, {'X', ""}, {'F', ""}, {'S', ""}, {'F', "https://chatgpt.com/"},
        {'S', ""}, {'X', ""}, {'F', "https://chatgpt.com/"}, {'S', ""}, {'F', "https://chatgpt.com/"},
        {'S', "https://chatgpt.com/"}, {'F', "https://chatgpt.com/"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows.provider_unreachable.chatgpt = false;
    windows.provider_error_page_pending.chatgpt = false;
    windows.provider_error_page_started.chatgpt = false;
    platform.clear_emitted();
    auto& window = w(kGpt);
    ::testing::internal::CaptureStdout();
    for (const auto& step : c.steps) {
      const std::string url = *step.url ? step.url : (step.kind == 'F' ? "" : home);
      if (step.kind == 'X') {
        platform.fail_load(kGpt, {home, "Could not connect: Connection refused", false});
      } else {
        window.on_page_load(kGpt, step.kind == 'S' ? PageLoadKind::Started : PageLoadKind::Finished, url);
      }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(windows.provider_unreachable.chatgpt, c.unreachable);
    std::vector<std::string> reachable;
    for (const auto& e : platform.emitted()) {
      if (e.event == "provider-reachable") reachable.push_back(e.payload.dump());
    }
    EXPECT_EQ(reachable, c.unreachable ? std::vector<std::string>{}
                                       : std::vector<std::string>{R"({"service":"chatgpt","url":"https://chatgpt.com/"})"});
  }
}

// Offline, the Retry of the error page lands on a page that is not the provider's: a captive
// portal's (by its redirect), a sign-in page. Neither says the provider is reached; each tells
// the workspace what the window shows, and the provider's own page still ends the state.
TEST_F(PageLoadsTest, APageOffTheProvidersHostsEndsNoUnreachableState) {
  const std::string home = "https://chatgpt.com/";
  struct Case {
    const char* url;
    const char* said;
  } cases[] = {
      {"http://portal.example.net:8080/login?next=chatgpt.com",
       "The ChatGPT window shows another site (portal.example.net:8080), not ChatGPT: go back to ChatGPT there, or "
       "check your connection."},
      {"https://chatgpt.com.evil.example/",
       "The ChatGPT window shows another site (chatgpt.com.evil.example), not ChatGPT: go back to ChatGPT there, or "
       "check your connection."},
      {"https://auth.openai.com/log-in", "The ChatGPT window shows a sign-in page: sign in there to reach ChatGPT."},
  };
  auto& window = w(kGpt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    windows.provider_unreachable.chatgpt = false;
    windows.provider_error_page_pending.chatgpt = false;
    windows.provider_error_page_started.chatgpt = false;
    platform.clear_emitted();
    ::testing::internal::CaptureStdout();
    window.on_page_load(kGpt, PageLoadKind::Started, home);
    platform.fail_load(kGpt, {home, "Could not connect: Connection refused", false});
    window.on_page_load(kGpt, PageLoadKind::Finished, "");
    window.on_page_load(kGpt, PageLoadKind::Started, "");
    window.on_page_load(kGpt, PageLoadKind::Finished, home);  // our error page, under the failed address
    window.on_page_load(kGpt, PageLoadKind::Started, home);
    window.on_page_load(kGpt, PageLoadKind::Finished, c.url);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(windows.provider_unreachable.chatgpt);
    std::vector<std::string> told;
    for (const auto& e : platform.emitted()) {
      if (e.event == "provider-reachable" || e.event == "provider-page-elsewhere") {
        told.push_back(e.event + " " + e.payload.dump());
      }
    }
    Json said = {{"message", c.said}, {"service", "chatgpt"}, {"url", c.url}};
    EXPECT_EQ(told, std::vector<std::string>{"provider-page-elsewhere " + said.dump()});
    // The provider's own page, once it loads, ends it.
    ::testing::internal::CaptureStdout();
    window.on_page_load(kGpt, PageLoadKind::Finished, home);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(windows.provider_unreachable.chatgpt);
  }
}

TEST_F(PageLoadsTest, TheThrottledListingFailsOnlyWithItsBuild) {
  EXPECT_FALSE(build_throttled_index_script(windows, "chatgpt").ok());
  windows.page_hooks.chatgpt_index_script = [](const std::string&) -> Result<std::string> {
    return fail("serialising failed");
  };
  EXPECT_EQ(build_throttled_index_script(windows, "chatgpt").error(), "serialising failed");
}

TEST_F(PageLoadsTest, AToastCarriesItsMessageAsALiteral) {
  std::string script = build_page_toast_script("Saved to Downloads: </script><b>\"x\"\n.txt");
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("<b>"), std::string::npos);
  EXPECT_EQ(script.find("__MESSAGE__"), std::string::npos);
  EXPECT_NE(script.find("textContent"), std::string::npos);
}

TEST_F(PageLoadsTest, InjectionAnswersInjectedOrTheMissingWindow) {
  auto inject = [&](const std::string& service, const std::string& script) {
    auto answer = std::async(std::launch::async, [&, service, script] {
      return inject_into_service_webview(app, service, script);
    });
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) platform.drain();
    return answer.get();
  };
  auto done = inject("Claude", "window.x = 1");  // any text but "claude" is the ChatGPT page
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->dump(), "\"injected\"");
  EXPECT_EQ(w(kGpt).evaluated.back(), "window.x = 1");
  EXPECT_TRUE(w(kCl).evaluated.empty());
  // A page off the provider's hosts, by a navigation or a redirect, a sign-in page among them,
  // runs nothing.
  const std::size_t before = w(kGpt).evaluated.size();
  for (const char* away : {"https://evil.example/c/1", "https://auth.openai.com/log-in", "about:blank"}) {
    w(kGpt).url = away;
    w(kCl).url = away;
    EXPECT_EQ(inject("chatgpt", "window.x = 2").error(),
              "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again.") << away;
    EXPECT_EQ(inject("claude", "window.x = 2").error(),
              "The Claude window is not showing Claude: open Claude there, then try again.") << away;
  }
  EXPECT_EQ(w(kGpt).evaluated.size(), before);
  EXPECT_TRUE(w(kCl).evaluated.empty());
  w(kGpt).url = "https://chatgpt.com/c/1";
  w(kCl).url = "https://claude.ai/new";
  platform.fail_op(kGpt, "eval", "not now");
  EXPECT_EQ(inject("chatgpt", "1").error(), "not now");
  ASSERT_TRUE(platform.close_window(kCl).ok());
  EXPECT_EQ(inject("claude", "1").error(), "service webview 'claude-service-native' not found");
}

/*
 * Drives provider imports against a fake platform that records the scripts evaluated, the
 * navigations and the events emitted, so each test can check what a request did to a window. The
 * fixture builds the workspace and the service windows, and request() collects delayed kicks in a
 * vector instead of starting them. A test that wants a kick to happen passes it to
 * run_delayed_import_kick and then calls platform.drain(), which runs the part meant for the main
 * thread. What the page or window looks like at the drain decides the outcome, so tests change it
 * between those two calls or before them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "commands/events.hpp"
#include "import/import_request.hpp"
#include "platform/fake_platform.hpp"
#include "scripts/script_template.hpp"
#include "windows/service_webviews.hpp"
#include "windows/window_commands.hpp"

using namespace orv;

namespace {

struct ImportRequest : ::testing::Test {
  // The workspace gets a known position and size because parking copies its frame to the ChatGPT
  // window; it is in place before the service windows are created.
  void SetUp() override {
    WindowOptions shell;
    shell.label = kWorkspaceLabel;
    shell.url = "index.html";
    shell.app_page = true;
    shell.inner_size = Size{1280, 800};
    ASSERT_TRUE(platform.create_window(shell).ok());
    ASSERT_TRUE(platform.set_outer_position(kWorkspaceLabel, Point{40, 60}).ok());
    ASSERT_TRUE(create_service_webviews(app, windows).ok());
  }
  // The last argument replaces the code that would start a kick: the kick is only stored, so no
  // test waits for its delay and its script, id and delay can be checked.
  Result<Json> request(const std::string& service, const std::string& id,
                       std::optional<bool> force = std::nullopt) {
    return import_provider_thread(app, windows, service, id, force,
                                  [this](App&, DelayedKick kick) { kicks.push_back(std::move(kick)); });
  }
  FakePlatform::Window& chatgpt() { return *platform.window(kChatgptLabel); }
  FakePlatform::Window& claude() { return *platform.window(kClaudeLabel); }
  // Sets the address directly, with no navigation or load taking place, and empties both records
  // so that later counts cover only what the next request does.
  void show_chatgpt_at(const std::string& url) {
    chatgpt().url = url;
    chatgpt().evaluated.clear();
    chatgpt().navigations.clear();
  }

  // The platform must be declared before app, which is built from it; the chatgpt() and claude()
  // helpers look windows up anew on each call, so they stay valid after one is closed and rebuilt.
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  std::vector<DelayedKick> kicks;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ConversationIdFromPath, OnlyALeadingConversationSegmentCounts) {
  struct Case {
    const char* path;
    std::optional<std::string> id;
  };
  // An empty id and no id are different answers: "/c/" has a second segment, which is empty, while
  // "/c" has none. A "c" further down the path, as in a project or share address, does not count.
  const Case cases[] = {
      {"/c/abc", "abc"},
      {"/c/abc/x", "abc"},
      {"/c/", ""},
      {"/c", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/g/g-p-68ab12cd34ef-rome/c/abc", std::nullopt},
      {"/share/c/abc", std::nullopt},
      {"/c/6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6", "6757a1b2-3c4d-8000-9e0f-a1b2c3d4e5f6"},
      // Still encoded as it stands in the address: not a conversation id by the page's rule.
      {"/c/a%20b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conversation_id_from_path(path_segments(c.path)), c.id) << c.path;
  }
}

TEST_F(ImportRequest, BadRequestsFailBeforeAnyWindowIsTouched) {
  struct Case {
    std::string service;
    std::string id;
    std::string error;
  };
  // The id is checked before the service, as the bogus row shows: its id is blank, and the error
  // is about the id. Blank includes Unicode spaces. Service names must match exactly, so neither a
  // capital letter nor a trailing blank is forgiven.
  const Case cases[] = {
      {"chatgpt", "", "remote_thread_id is required"},
      {"claude", " \t\n", "remote_thread_id is required"},
      {"bogus", "\xE2\x80\x83", "remote_thread_id is required"},  // an em space only
      {"ChatGPT", "abc", "unsupported service: ChatGPT"},
      {"claude ", "abc", "unsupported service: claude "},
  };
  for (const auto& c : cases) {
    auto r = request(c.service, c.id, true);
    ASSERT_FALSE(r.ok()) << c.service;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(chatgpt().evaluated.empty());
  EXPECT_TRUE(chatgpt().navigations.empty());
  EXPECT_TRUE(claude().evaluated.empty());
  EXPECT_TRUE(kicks.empty());
}

// Opening a Claude thread navigates the Claude window to it and asks for its sync at once: the
// import runs in the page that arrives, once, never in the page being left.
TEST_F(ImportRequest, AClaudeImportAskedForWhileItsThreadOpensRunsInThePageThatArrives) {
  // Counts only scripts that carry the quoted conversation id, so other scripts evaluated in the
  // Claude window cannot upset the numbers.
  auto import_runs = [this] {
    int n = 0;
    for (const auto& script : claude().evaluated) n += has(script, "\"conv-1\"") ? 1 : 0;
    return n;
  };
  // Settles the window on a Claude page first, so the only load still under way at the request is
  // the one the conversation's opening began.
  platform.finish_load(kClaudeLabel, "https://claude.ai/new");
  ASSERT_TRUE(open_claude_conversation(app, "conv-1").ok());
  ASSERT_EQ(claude().navigations.size(), 1u);
  // The request succeeds although nothing has run yet: the import is held until the load finishes.
  // The second finish_load below shows that the held import is used up by its first run.
  ASSERT_TRUE(request("claude", "conv-1", true).ok());
  EXPECT_EQ(import_runs(), 0) << "ran in the page being left";
  platform.finish_load(kClaudeLabel);
  EXPECT_EQ(import_runs(), 1);
  platform.finish_load(kClaudeLabel);
  EXPECT_EQ(import_runs(), 1) << "ran again in a later page";
  // With the page settled, an import runs at once.
  ASSERT_TRUE(request("claude", "conv-1", true).ok());
  EXPECT_EQ(import_runs(), 2);
}

TEST_F(ImportRequest, ClaudeRunsItsScriptOnAnyClaudePageAndSendsOtherPagesHome) {
  claude().url = "https://claude.ai/chat/7e0c2a54";
  // Forcing changes nothing about the window for Claude: even with another conversation showing
  // there is no reload, navigation or kick, as there would be for ChatGPT.
  ASSERT_TRUE(request("claude", " conv-1 ", true).ok());
  ASSERT_EQ(claude().evaluated.size(), 1u);
  // The id as passed, blanks and all, as a JSON literal.
  EXPECT_TRUE(has(claude().evaluated[0], "\" conv-1 \"")) << claude().evaluated[0];
  EXPECT_TRUE(claude().navigations.empty());
  EXPECT_TRUE(kicks.empty());

  // Hosts are compared whole: a look-alike host that contains the name is not Claude.
  for (const char* away : {"https://evil.example/o/oauth2", "https://claude.ai.example.net/",
                           "about:blank"}) {
    // The first address has a path like a sign-in page's, but the host decides, so it is sent home
    // like the others. The window stays hidden, whereas ChatGPT's is shown in the same situation.
    claude().url = away;
    claude().evaluated.clear();
    claude().navigations.clear();
    auto r = request("claude", "conv-1");
    ASSERT_FALSE(r.ok()) << away;
    EXPECT_EQ(r.error(), "Open and log into the Claude provider window before importing.");
    EXPECT_EQ(claude().navigations, std::vector<std::string>{"https://claude.ai/"});
    EXPECT_TRUE(claude().evaluated.empty());
    EXPECT_FALSE(claude().visible);
  }

  // A closed Claude window is an error and is not rebuilt; a closed ChatGPT window is built again
  // by the request.
  ASSERT_TRUE(platform.close_window(kClaudeLabel).ok());
  auto r = request("claude", "conv-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "claude-service not found");
}

TEST_F(ImportRequest, AnOrdinaryChatgptImportEvaluatesInThePageAsItIs) {
  show_chatgpt_at("https://chatgpt.com/c/other-conversation");
  // Without force, the page need not show the wanted conversation: the script for abc is evaluated
  // while another one is open, and no kick is needed because the page is not left.
  ASSERT_TRUE(request("chatgpt", "abc", false).ok());
  ASSERT_EQ(chatgpt().evaluated.size(), 1u);
  EXPECT_TRUE(has(chatgpt().evaluated[0], "\"forceReload\":false"));
  EXPECT_TRUE(chatgpt().navigations.empty());
  EXPECT_TRUE(kicks.empty());
}

TEST_F(ImportRequest, AForcedImportReloadsTheShownConversationOrNavigatesToIt) {
  struct Case {
    std::string page;
    std::string id;
    bool reload;
    std::string target;  // the navigation, when not a reload
  };
  // The page is reloaded only when the id in its address equals the requested id with its blanks
  // trimmed, so "  abc\n" matches /c/abc. The trimmed id also makes the navigation address, but
  // the scripts carry the id exactly as it was passed.
  const Case cases[] = {
      {"https://chatgpt.com/c/abc", "abc", true, ""},
      {"https://chatgpt.com/c/abc/branch?x=1", "abc", true, ""},
      {"https://chatgpt.com/c/abc", "  abc\n", true, ""},
      // A project's conversation page is not the plain conversation address.
      {"https://chatgpt.com/g/g-p-68ab12cd34ef-rome/c/abc", "abc", false, "https://chatgpt.com/c/abc"},
      {"https://chat.openai.com/c/other", "abc", false, "https://chatgpt.com/c/abc"},
      {"https://chatgpt.com/", " abc ", false, "https://chatgpt.com/c/abc"},
      // An id goes into the address as one encoded segment.
      {"https://chatgpt.com/", "a/b c?#", false, "https://chatgpt.com/c/a%2Fb%20c%3F%23"},
  };
  for (const auto& c : cases) {
    show_chatgpt_at(c.page);
    kicks.clear();
    ASSERT_TRUE(request("chatgpt", c.id, true).ok()) << c.page;
    const auto& evaluated = chatgpt().evaluated;
    // The pending record must come first, since the reload or navigation replaces the page it is
    // evaluated in. It is kept in sessionStorage, which outlives a reload.
    ASSERT_GE(evaluated.size(), 1u);
    // First the pending record, carrying the id as passed.
    EXPECT_TRUE(has(evaluated[0], "__orvanelPendingImport")) << evaluated[0];
    EXPECT_TRUE(has(evaluated[0], js_literal(Json(c.id)))) << evaluated[0];
    ASSERT_EQ(kicks.size(), 1u) << c.page;
    EXPECT_TRUE(has(kicks[0].script, "\"forceReload\":true"));
    EXPECT_TRUE(has(kicks[0].script, js_literal(Json(c.id))));
    if (c.reload) {
      // Comparing the first script with itself leaves two real checks: the second script is the
      // reload, and there is no third.
      EXPECT_EQ(evaluated, (std::vector<std::string>{evaluated[0], "window.location.reload();"}));
      EXPECT_TRUE(chatgpt().navigations.empty());
      EXPECT_EQ(kicks[0].delay_ms, 6500u) << c.page;
    } else {
      EXPECT_EQ(evaluated.size(), 1u) << c.page;
      EXPECT_EQ(chatgpt().navigations, std::vector<std::string>{c.target}) << c.page;
      // A navigation gives the arriving page 8000 ms before the kick, against 6500 ms for a
      // reload.
      EXPECT_EQ(kicks[0].delay_ms, 8000u) << c.page;
    }
  }
}

TEST_F(ImportRequest, AnIdTheAddressReaderTakesForAStepUpIsRefused) {
  show_chatgpt_at("https://chatgpt.com/");
  for (const char* id : {".", ".."}) {
    auto r = request("chatgpt", id, true);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), std::string("not a conversation id: ") + id);
  }
  EXPECT_TRUE(chatgpt().navigations.empty());
  EXPECT_TRUE(kicks.empty());
}

TEST_F(ImportRequest, AChatgptPageOffTheSiteIsPresentedSentHomeAndRefused) {
  for (const char* away : {"https://chatgpt.com.example.net/c/abc", "https://evil.example/log-in"}) {
    show_chatgpt_at(away);
    // Hidden first, so that the visible check below proves the request itself brought the window
    // up.
    ASSERT_TRUE(platform.hide_window(kChatgptLabel).ok());
    auto r = request("chatgpt", "abc", true);
    ASSERT_FALSE(r.ok()) << away;
    EXPECT_EQ(r.error(), "Open and log into the ChatGPT provider window before importing.");
    EXPECT_EQ(chatgpt().navigations, std::vector<std::string>{"https://chatgpt.com/"});
    // Neither the pending record nor an import script may reach a foreign page, and no kick is
    // left behind to wake in it later, even though the import was forced.
    EXPECT_TRUE(chatgpt().evaluated.empty());
    EXPECT_TRUE(chatgpt().visible);
    EXPECT_TRUE(kicks.empty());
  }
}

// The user may be typing into a sign-in page: an import, forced or not, of either provider
// leaves it where it is (not sent home, not moved, nothing run in it) and says to finish first.
// Each provider's window knows only its own provider's sign-in hosts.
TEST_F(ImportRequest, AnImportLeavesASignInPageToTheUser) {
  struct Case {
    const char* service;
    const char* page;
    std::string error;
  };
  const std::string chatgpt_first = "Finish signing in to ChatGPT in the ChatGPT window first, then sync again.";
  const std::string claude_first = "Finish signing in to Claude in the Claude window first, then sync again.";
  const Case cases[] = {
      {"chatgpt", "https://auth.openai.com/log-in?state=x", chatgpt_first},
      {"chatgpt", "https://auth.openai.com/u/login/identifier", chatgpt_first},
      {"chatgpt", "https://accounts.google.com/o/oauth2/v2/auth", chatgpt_first},
      {"chatgpt", "https://appleid.apple.com/auth/authorize", chatgpt_first},
      {"claude", "https://accounts.google.com/o/oauth2/v2/auth", claude_first},
      {"claude", "https://appleid.apple.com/auth/authorize", claude_first},
  };
  for (const auto& c : cases) {
    for (bool forced : {true, false}) {
      SCOPED_TRACE(std::string(c.page) + (forced ? " forced" : ""));
      FakePlatform::Window& w = std::string(c.service) == "claude" ? claude() : chatgpt();
      w.url = c.page;
      w.evaluated.clear();
      w.navigations.clear();
      // The window is shown before its position and raise count are noted, so that whatever
      // showing it changes is not mistaken for something the request did.
      ASSERT_TRUE(platform.show_window(w.options.label).ok());
      const Point before = w.position;
      const std::uint64_t raised = w.raised;
      auto r = request(c.service, "abc", forced);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(w.navigations.empty());
      EXPECT_TRUE(w.evaluated.empty());
      EXPECT_EQ(w.position, before);
      // The raise count catches a window brought to the front again, which would leave position
      // and address unchanged.
      EXPECT_EQ(w.raised, raised);
      EXPECT_EQ(w.url, c.page);
      EXPECT_TRUE(kicks.empty());
    }
  }
  // Another provider's sign-in page is no sign-in page of this one: it is sent home as any other.
  claude().url = "https://auth.openai.com/log-in";
  claude().navigations.clear();
  auto r = request("claude", "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Open and log into the Claude provider window before importing.");
  EXPECT_EQ(claude().navigations, std::vector<std::string>{"https://claude.ai/"});
}

TEST_F(ImportRequest, AMissingChatgptWindowIsBuiltAndUsed) {
  ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
  // The new window opens on the older ChatGPT host, which is ChatGPT's too.
  ASSERT_TRUE(request("chatgpt", "abc", true).ok());
  // This has to be an ASSERT: chatgpt() dereferences the same pointer on the next line.
  ASSERT_NE(platform.window(kChatgptLabel), nullptr);
  EXPECT_EQ(chatgpt().navigations, std::vector<std::string>{"https://chatgpt.com/c/abc"});
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].delay_ms, 8000u);
}

TEST_F(ImportRequest, ParkingTakesTheWorkspaceFrameAndKeepsAHiddenWindowHidden) {
  // Parking gives the workspace's outer size to the ChatGPT window as its inner size, so that is
  // the pair compared below.
  auto shell_size = *platform.outer_size(kWorkspaceLabel);
  show_chatgpt_at("https://chatgpt.com/c/abc");
  ASSERT_TRUE(platform.hide_window(kChatgptLabel).ok());
  // An unforced request parks the window too. It lands on the position SetUp gave the workspace
  // and is not shown by the move.
  ASSERT_TRUE(request("chatgpt", "abc").ok());
  EXPECT_FALSE(chatgpt().visible);
  EXPECT_EQ(chatgpt().position, (Point{40, 60}));
  EXPECT_EQ(chatgpt().inner, shell_size);

  ASSERT_TRUE(platform.show_window(kChatgptLabel).ok());
  ASSERT_TRUE(platform.set_outer_position(kWorkspaceLabel, Point{300, 10}).ok());
  park_chatgpt_window(app, kChatgptLabel);
  EXPECT_TRUE(chatgpt().visible);
  EXPECT_EQ(chatgpt().position, (Point{300, 10}));

  // With no workspace to copy from, parking falls back to a fixed frame, 920 by 680 at (260, 160),
  // and still does not show a hidden window.
  ASSERT_TRUE(platform.close_window(kWorkspaceLabel).ok());
  ASSERT_TRUE(platform.hide_window(kChatgptLabel).ok());
  park_chatgpt_window(app, kChatgptLabel);
  EXPECT_FALSE(chatgpt().visible);
  EXPECT_EQ(chatgpt().position, (Point{260, 160}));
  EXPECT_EQ(chatgpt().inner, (Size{920, 680}));
}

TEST_F(ImportRequest, TheKickSleepsOnItsThreadAndEvaluatesOnTheMainThread) {
  std::vector<std::chrono::milliseconds> slept;
  std::thread kicker([&] {
    // The sleep is passed in, so the test records 6500 ms without waiting. The join below comes
    // before slept is read, so the two threads never use the vector at once.
    run_delayed_import_kick(app, {"kick();", "conv-1", 6500}, [&](std::chrono::milliseconds d) { slept.push_back(d); });
  });
  kicker.join();
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(6500)});
  // The kick thread never touched the web view itself.
  EXPECT_TRUE(chatgpt().evaluated.empty());
  testing::internal::CaptureStdout();
  // The kick's script was only queued by its thread; draining here, on the test's thread, is what
  // evaluates it.
  platform.drain();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[provider-import] delayed import kick evaluated\n");
  EXPECT_EQ(chatgpt().evaluated, std::vector<std::string>{"kick();"});

  EXPECT_TRUE(platform.emitted().empty());

  // Gone by the time it wakes: nothing is evaluated, one line on standard error, and the forced
  // sync ends with its own failure.
  run_delayed_import_kick(app, {"kick();", "conv-1", 8000}, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
  testing::internal::CaptureStderr();
  platform.drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[provider-import] delayed import kick failed: provider window missing\n");
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "provider-import-status");
  EXPECT_EQ(events[0].payload["status"], "failed");
  EXPECT_EQ(events[0].payload["remote_thread_id"], "conv-1");
  EXPECT_EQ(events[0].payload["message"],
            "The ChatGPT window was closed before the conversation was read: sync again. The local copy is "
            "unchanged.");
}

// The page the kick wakes to may have left ChatGPT: a forced import whose conversation address
// redirected abroad, the user's own navigation, a sign-in page. Nothing is evaluated there, and
// the forced sync ends with a failure that says what to do, not with its time-out.
TEST_F(ImportRequest, TheKickEvaluatesNothingInAPageOffChatgptAndEndsTheSync) {
  const std::string foreign = "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again.";
  const std::string sign_in = "Finish signing in to ChatGPT in the ChatGPT window first, then sync again.";
  struct Case {
    const char* away;
    std::string refusal;
  };
  const Case cases[] = {
      {"https://evil.example/c/conv-1", foreign},
      {"https://chatgpt.com.evil.example/c/conv-1", foreign},
      {"about:blank", foreign},
      {"https://auth.openai.com/log-in", sign_in},
      {"https://accounts.google.com/o/oauth2/v2/auth", sign_in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away);
    show_chatgpt_at(c.away);
    platform.clear_emitted();
    // The last field holds what import_statuses_told gave just before the kick. No status follows
    // it, so the sync still lacks an ending and the kick has to supply one. The id keeps its
    // blanks in the event, though the statuses are asked for under the plain id.
    run_delayed_import_kick(app, {"kick();", " conv-1 ", 8000, import_statuses_told(app, "chatgpt", "conv-1")},
                            [](std::chrono::milliseconds) {});
    testing::internal::CaptureStderr();
    platform.drain();
    // The same refusal goes to standard error and, with the note on the local copy added, into the
    // event, so the two texts must change together.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[provider-import] delayed import kick refused: " + c.refusal + "\n");
    EXPECT_TRUE(chatgpt().evaluated.empty());
    EXPECT_TRUE(chatgpt().navigations.empty());
    auto events = platform.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "provider-import-status");
    EXPECT_EQ(events[0].payload["status"], "failed");
    EXPECT_EQ(events[0].payload["remote_thread_id"], " conv-1 ");
    EXPECT_EQ(events[0].payload["message"], c.refusal + " The local copy is unchanged.");
  }
}

// The page's resume imported the conversation before the kick woke, and the user then left
// ChatGPT or closed its window: the sync has its status, and the kick adds no failure to it.
// A status of another conversation, or a silent one, is not the sync's.
TEST_F(ImportRequest, AKickThatCannotRunAfterTheSyncHasItsStatusSaysNothing) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    // True when the kick still has to report the failure itself, because nothing told so far has
    // ended this sync.
    bool told;
  };
  auto status = [this](const char* remote, bool silent) {
    ImportStatusPayload done;
    done.service = "chatgpt";
    done.remote_thread_id = remote;
    done.status = "done";
    done.silent = silent;
    emit_provider_import_status(app, done);
  };
  // The rows share one app, so by the third row conv-1 already has statuses from the first two,
  // and the kick must still report. Only statuses told after the row's own request count, not any
  // earlier one.
  const Case cases[] = {
      {"the sync's own status", [&] { status("conv-1", false); }, false},
      {"its own failure", [&] { (void)provider_import_failed(app, "chatgpt", "conv-1", "boom"); }, false},
      {"another conversation's", [&] { status("conv-2", false); }, true},
      {"a silent import of it", [&] { status("conv-1", true); }, true},
  };
  for (bool closed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closed ? ", window closed" : ", page abroad"));
      // A closed-window round leaves no ChatGPT window behind, so the next row needs a new one
      // before its address can be set.
      if (!platform.has_window(kChatgptLabel)) ASSERT_TRUE(platform.create_window({.label = kChatgptLabel}).ok());
      show_chatgpt_at("https://chatgpt.com/c/conv-1");
      kicks.clear();
      ASSERT_TRUE(request("chatgpt", "conv-1", true).ok());
      ASSERT_EQ(kicks.size(), 1u);
      // Keeps the lines printed by the meanwhile step, such as the one for a failed import, out of
      // the output checked after the drain.
      testing::internal::CaptureStdout();
      c.meanwhile();
      (void)testing::internal::GetCapturedStdout();
      if (closed) {
        ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
      } else {
        show_chatgpt_at("https://evil.example/c/conv-1");
      }
      // Drops the event of the meanwhile step, so that the count below covers only what the kick
      // emits.
      platform.clear_emitted();
      // Uses the kick the request made, which was built before the meanwhile step, so what it
      // knows of the sync's statuses is older than the status just told.
      run_delayed_import_kick(app, kicks[0], [](std::chrono::milliseconds) {});
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      platform.drain();
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      // The two outcomes exclude each other: either one failure event with a line on standard
      // error, or no event and a note on standard output that the sync already has its status.
      EXPECT_EQ(platform.emitted().size(), c.told ? 1u : 0u);
      EXPECT_EQ(err.empty(), !c.told) << err;
      EXPECT_EQ(out.find("the sync has its status already") != std::string::npos, !c.told) << out;
    }
  }
}

TEST_F(ImportRequest, AFailureReportIsTheFailedImportEvent) {
  testing::internal::CaptureStdout();
  // An empty message is passed on as an empty string and not replaced, the title is left out of
  // the payload altogether, and the call itself returns JSON null.
  EXPECT_EQ(provider_import_failed(app, "chatgpt", "conv-1", ""), Json(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[provider-import] failed for chatgpt:conv-1: \n");
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "provider-import-status");
  EXPECT_EQ(events[0].payload["status"], "failed");
  EXPECT_EQ(events[0].payload["message"], "");
  EXPECT_EQ(events[0].payload["import_source"], "provider_error");
  EXPECT_FALSE(events[0].payload.contains("title"));
}

TEST_F(ImportRequest, ThePendingRecordAlwaysSaysForced) {
  // The snippet takes no force argument: a pending record is written only on the way to a forced
  // import, so the flag is fixed. The id keeps its blanks here as well.
  auto snippet = build_pending_import_snippet("chatgpt", " abc ");
  ASSERT_TRUE(snippet.ok());
  EXPECT_TRUE(has(*snippet, "\"forceReload\":true"));
  EXPECT_TRUE(has(*snippet, "\" abc \""));
  EXPECT_TRUE(has(*snippet, "sessionStorage.setItem"));
}

#include "bridge/send.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/tests/bridge_fixture.hpp"
#include "commands/app.hpp"
#include "platform/fake_platform.hpp"
#include "bridge/watchdog.hpp"
#include "windows/load_error_page.hpp"
#include "windows/page_loads.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The fake with the two page operations a send can be refused.
struct RefusingPlatform : FakePlatform {
  std::string refuse_eval_containing;  // empty: every evaluation is accepted
  bool refuse_navigation = false;
  Status eval_script(const std::string& label, const std::string& script) override {
    if (!refuse_eval_containing.empty() && script.find(refuse_eval_containing) != std::string::npos) {
      return fail("web view is gone");
    }
    return FakePlatform::eval_script(label, script);
  }
  Status navigate(const std::string& label, const std::string& url) override {
    if (refuse_navigation) return fail("navigation refused");
    return FakePlatform::navigate(label, url);
  }
};

BridgeAttachmentInput file(const std::string& name) { return {name, "image/png", "data:image/png;base64,AA=="}; }

struct Send : ::testing::Test {
  BridgeDb store;
  RefusingPlatform platform;
  App app{platform};
  BridgeState bridge;
  WindowsState windows;
  std::vector<std::string> watchdogs;

  void SetUp() override {
    app.database_path = store.file;
    WindowOptions w;
    w.label = kWorkspaceLabel;
    w.url = "index.html";
    w.app_page = true;
    ASSERT_TRUE(platform.create_window(w).ok());
    for (auto [label, url] : {std::pair{kChatgptLabel, "https://chatgpt.com/"},
                              std::pair{kClaudeLabel, "https://claude.ai/new"}}) {
      WindowOptions o;
      o.label = label;
      o.url = url;
      o.visible = false;
      ASSERT_TRUE(platform.create_window(o).ok());
    }
    store.thread("t1", "chatgpt", "conv-1");
    store.thread("c1", "claude", "claude-conv");
  }

  void page_at(const std::string& label, const std::string& url) { platform.window(label)->url = url; }

  Result<Json> send(SendRequest r) {
    return send_message_via_provider(app, bridge, windows, r, [this](const std::string& id) { watchdogs.push_back(id); });
  }
  SendRequest chatgpt(const std::string& attempt = "bridge_attempt_1_a") {
    SendRequest r;
    r.thread_id = "t1";
    r.service = "chatgpt";
    r.message = "Plan three days in Rome";
    r.attempt_id = attempt;
    r.local_user_turn_id = "turn_u1";
    return r;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : platform.emitted()) {
      if (e.event == "provider-bridge-status") out.push_back(e.payload["status"].get<std::string>());
    }
    return out;
  }
  const std::vector<std::string>& evaluated(const std::string& label = kChatgptLabel) {
    return platform.window(label)->evaluated;
  }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Send, ThePageShowingTheConversationSendsDirectlyAnyOtherPageHandsOver) {
  struct Case {
    const char* page;
    const char* remote;
    bool direct;
  } cases[] = {
      {"https://chatgpt.com/c/conv-1", "conv-1", true},
      {"https://chatgpt.com/c/conv-1?model=auto", "conv-1", true},
      {"https://chatgpt.com/", "conv-1", false},
      {"https://chatgpt.com/c/conv-2", "conv-1", false},
      {"https://chatgpt.com/c/", "conv-1", false},
      // No provider conversation yet: always a direct send that starts a new chat.
      {"https://chatgpt.com/c/conv-2", "local-1", true},
      {"https://chatgpt.com/c/conv-2", "  ", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " / " + c.remote);
    store.exec(std::string("UPDATE threads SET remote_thread_id = '") + c.remote + "' WHERE id = 't1'");
    page_at(kChatgptLabel, c.page);
    platform.clear_emitted();
    platform.window(kChatgptLabel)->evaluated.clear();
    platform.window(kChatgptLabel)->navigations.clear();
    watchdogs.clear();
    bridge.pending_handoff.reset();
    std::string attempt = "bridge_attempt_" + std::to_string(++n);
    auto r = send(chatgpt(attempt));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(store.status(attempt), "sending");
    EXPECT_EQ(watchdogs, std::vector<std::string>{attempt});
    if (c.direct) {
      ASSERT_EQ(evaluated().size(), 1u);
      EXPECT_EQ(statuses(), std::vector<std::string>{"sent"});
      EXPECT_TRUE(platform.window(kChatgptLabel)->navigations.empty());
      EXPECT_TRUE(contains(evaluated()[0], attempt));
      EXPECT_FALSE(bridge.pending_handoff.has_value());
    } else {
      // Nothing goes into the page being left: the send is kept for the conversation's page.
      EXPECT_TRUE(evaluated().empty());
      EXPECT_EQ(statuses(), std::vector<std::string>{"navigating"});
      ASSERT_TRUE(bridge.pending_handoff.has_value());
      EXPECT_EQ(bridge.pending_handoff->attempt_id, attempt);
      EXPECT_EQ(bridge.pending_handoff->target, "conv-1");
      EXPECT_EQ(platform.window(kChatgptLabel)->navigations,
                std::vector<std::string>{"https://chatgpt.com/c/conv-1"});
    }
  }
}

TEST_F(Send, AResumedSendCountsTheAttachmentsTheHandOverParked) {
  page_at(kChatgptLabel, "https://chatgpt.com/");
  auto first = chatgpt();
  first.attachments = std::vector{file("a.png"), file("b.png"), file("c.png")};
  ASSERT_TRUE(send(first).ok());
  // The pending payload carries only the count.
  auto handoff = take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/conv-1");
  ASSERT_TRUE(handoff.has_value());
  EXPECT_TRUE(contains(*handoff, "\"attachmentCount\":3")) << *handoff;
  EXPECT_FALSE(contains(*handoff, "base64"));

  // The target page has loaded; the resume script calls again, without attachments.
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  auto resumed = chatgpt();
  resumed.resumed_by_page = true;
  ASSERT_TRUE(send(resumed).ok());
  ASSERT_EQ(evaluated().size(), 1u);
  EXPECT_TRUE(contains(evaluated()[0], "\"attachmentCount\":3")) << evaluated()[0].substr(0, 400);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"navigating", "sent"}));
  EXPECT_EQ(watchdogs.size(), 2u);

  // A fresh send without attachments counts none.
  ASSERT_TRUE(send(chatgpt("bridge_attempt_2_b")).ok());
  EXPECT_TRUE(contains(evaluated()[1], "\"attachmentCount\":0"));

  EXPECT_EQ(take_bridge_attachments(bridge.attachments, "bridge_attempt_1_a").size(), 3u);
  EXPECT_TRUE(take_bridge_attachments(bridge.attachments, "bridge_attempt_1_a").empty());
  EXPECT_TRUE(take_bridge_attachments(bridge.attachments, "nothing-here").empty());
}

TEST_F(Send, ParkingTwiceKeepsTheSecondList) {
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  auto r = chatgpt();
  r.attachments = std::vector{file("a.png")};
  ASSERT_TRUE(send(r).ok());
  r.attachments = std::vector{file("x.png"), file("y.png")};
  ASSERT_TRUE(send(r).ok());
  auto taken = take_bridge_attachments(bridge.attachments, "bridge_attempt_1_a");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].name, "x.png");
}

TEST_F(Send, APageOffTheProviderHostGivesNeedsLoginAndTakesTheUnsentTurnBack) {
  const std::string given_back = "ChatGPT is opening. Log in if needed, then send again. Your message is back in the composer.";
  for (const char* page : {"https://accounts.google.com/signin", "https://chatgpt.com.evil.example/c/conv-1",
                           "about:blank"}) {
    SCOPED_TRACE(page);
    page_at(kChatgptLabel, page);
    platform.clear_emitted();
    auto r = chatgpt();
    r.attachments = std::vector{file("a.png")};
    auto sent = send(r);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), given_back);
    EXPECT_EQ(statuses(), std::vector<std::string>{"needs_login"});
    auto e = platform.emitted().back().payload;
    EXPECT_EQ(e["message"], "ChatGPT is opening. Log in if needed, then send again.");
    EXPECT_TRUE(e["attempt_id"].is_null());
    EXPECT_EQ(platform.window(kChatgptLabel)->navigations.back(), "https://chatgpt.com/");
  }
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "<none>");
  EXPECT_TRUE(watchdogs.empty());
  EXPECT_EQ(count_parked_bridge_attachments(bridge.attachments, "bridge_attempt_1_a"), 0u);

  // The message the composer stored never went out: its turn goes, its attempt fails. One
  // already handed on keeps its turn, failed and offered again.
  store.attempt("unsent", "local_pending", "turn_unsent");
  store.turn({.id = "turn_unsent", .attempt_id = "unsent"});
  store.attempt("handed_on", "sending", "turn_handed_on");
  store.turn({.id = "turn_handed_on", .attempt_id = "handed_on"});
  for (const char* attempt : {"unsent", "handed_on"}) {
    page_at(kChatgptLabel, "https://accounts.google.com/signin");
    auto r = chatgpt(attempt);
    r.local_user_turn_id = std::string("turn_") + attempt;
    EXPECT_EQ(send(r).error(), given_back);
    EXPECT_EQ(store.status(attempt), "failed");
    EXPECT_EQ(store.attempt_field(attempt, "last_error"), given_back);
  }
  EXPECT_EQ(store.one("SELECT CAST(COUNT(*) AS TEXT) FROM turns WHERE id = 'turn_unsent'"), "0");
  EXPECT_EQ(store.sync_state("turn_handed_on"), "provider_abandoned");

  page_at(kClaudeLabel, "https://example.com/");
  auto c = chatgpt("bridge_attempt_c");
  c.service = "claude";
  c.thread_id = "c1";
  EXPECT_EQ(send(c).error(), "Claude is opening. Log in if needed, then send again. Your message is back in the composer.");
  EXPECT_EQ(platform.emitted().back().payload["status"], "needs_login");
  EXPECT_EQ(platform.emitted().back().payload["message"], "Claude is opening. Log in if needed, then send again.");
  EXPECT_EQ(platform.window(kClaudeLabel)->navigations.back(), "https://claude.ai/");
  EXPECT_EQ(store.status("bridge_attempt_c"), "<none>");
}

// Our error page stands at the address that failed, the provider's own among them: a send is
// not given to it but taken back at once, as on any page that is not the provider's.
TEST_F(Send, OurErrorPageAtTheProvidersAddressTakesTheSendBackAtOnce) {
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  windows.provider_unreachable.chatgpt = true;
  auto sent = send(chatgpt());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(statuses(), std::vector<std::string>{"needs_login"});
  EXPECT_TRUE(evaluated().empty());
  EXPECT_TRUE(watchdogs.empty());
  page_at(kClaudeLabel, "https://claude.ai/chat/claude-conv");
  windows.provider_unreachable.claude = true;
  auto c = chatgpt("bridge_attempt_c");
  c.service = "claude";
  c.thread_id = "c1";
  EXPECT_FALSE(send(c).ok());
  EXPECT_TRUE(evaluated(kClaudeLabel).empty());
}

TEST_F(Send, AClaudeSendEvaluatesTheClaudeScriptAndEmitsNoSent) {
  auto c = chatgpt("bridge_attempt_c");
  c.service = "claude";
  c.thread_id = "c1";
  c.attachments = std::vector{file("a.png"), file("b.png")};
  ASSERT_TRUE(send(c).ok());
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(store.status("bridge_attempt_c"), "sending");
  EXPECT_EQ(store.attempt_field("bridge_attempt_c", "remote_thread_id"), "claude-conv");
  ASSERT_EQ(evaluated(kClaudeLabel).size(), 1u);
  EXPECT_TRUE(contains(evaluated(kClaudeLabel)[0], "\"attachmentCount\":2"));
  EXPECT_EQ(watchdogs, std::vector<std::string>{"bridge_attempt_c"});
}

TEST_F(Send, RefusalsBeforeAnythingIsWritten) {
  auto blank = chatgpt();
  blank.message = " \t";
  EXPECT_EQ(send(blank).error(), "thread_id and message are required");
  auto capital = chatgpt();
  capital.service = "ChatGPT";
  EXPECT_EQ(send(capital).error(), "unsupported service: ChatGPT");
  ASSERT_TRUE(platform.close_window(kClaudeLabel).ok());
  auto c = chatgpt();
  c.service = "claude";
  EXPECT_EQ(send(c).error(), "claude-service not found");
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "<none>");
}

// A send refused before it began leaves no attempt that seems on its way: the stored attempt
// fails with the refusal's text and its turn is a failed one, which the workspace can then take
// back or offer for a retry. An attempt that got further keeps its status.
TEST_F(Send, ARefusalBeforeTheStartFailsTheStoredAttempt) {
  store.attempt("bridge_attempt_1_a", "local_pending", std::string("turn_u1"), "claude", "c1");
  store.turn({.id = "turn_u1", .thread_id = "c1", .attempt_id = "bridge_attempt_1_a"});
  store.attempt("bridge_attempt_2_b", "accepted", std::string("turn_u2"), "claude", "c1");
  ASSERT_TRUE(platform.close_window(kClaudeLabel).ok());
  for (const char* attempt : {"bridge_attempt_1_a", "bridge_attempt_2_b"}) {
    auto c = chatgpt(attempt);
    c.thread_id = "c1";
    c.service = "claude";
    EXPECT_EQ(send(c).error(), "claude-service not found");
  }
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "failed");
  EXPECT_EQ(store.attempt_field("bridge_attempt_1_a", "last_error"), "claude-service not found");
  EXPECT_EQ(store.sync_state("turn_u1"), "provider_abandoned");
  EXPECT_EQ(store.status("bridge_attempt_2_b"), "accepted");
  EXPECT_TRUE(watchdogs.empty());
}

TEST_F(Send, ABlankAttemptIdGetsOneOfItsOwn) {
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  ASSERT_TRUE(send(chatgpt("  ")).ok());
  ASSERT_EQ(watchdogs.size(), 1u);
  EXPECT_EQ(watchdogs[0].rfind("bridge_attempt_", 0), 0u);
  EXPECT_EQ(store.status(watchdogs[0]), "sending");
}

// Every start that fails once the attempt exists fails the attempt with its text, so its user
// turn is offered for retry at once instead of sitting in "sending" with no watchdog.
TEST_F(Send, AStartFailureAfterTheAttemptExistsFailsIt) {
  store.turn({.id = "turn_u1", .attempt_id = "bridge_attempt_1_a"});
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  platform.refuse_eval_containing = "attachmentCount";
  auto r = send(chatgpt());
  EXPECT_EQ(r.error(), "Could not start the ChatGPT send bridge: web view is gone");
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "failed");
  EXPECT_EQ(store.attempt_field("bridge_attempt_1_a", "last_error"), r.error());
  EXPECT_EQ(store.sync_state("turn_u1"), "provider_abandoned");
  EXPECT_TRUE(watchdogs.empty());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(Send, ARefusedHandOverFailsTheAttemptAndLeavesNoPendingSendBehind) {
  page_at(kChatgptLabel, "https://chatgpt.com/");
  platform.refuse_navigation = true;
  auto r = send(chatgpt());
  EXPECT_EQ(r.error(), "Could not open the target ChatGPT thread: navigation refused");
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "failed");
  EXPECT_EQ(statuses(), std::vector<std::string>{"navigating"});
  ASSERT_EQ(evaluated().size(), 1u);
  EXPECT_EQ(evaluated()[0], pending_bridge_cancel_snippet("bridge_attempt_1_a"));
  EXPECT_FALSE(bridge.pending_handoff.has_value());
  EXPECT_FALSE(take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/conv-1").has_value());
  EXPECT_TRUE(watchdogs.empty());
}

// The handed-over send is resumed by the ChatGPT page-load handler, not by a script of the
// window's own.
TEST_F(Send, AMissingChatgptWindowIsBuiltAndHandedOver) {
  ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
  app.hosts.chatgpt_start_url = "https://chat.openai.com/";
  ASSERT_TRUE(send(chatgpt()).ok());
  ASSERT_TRUE(platform.has_window(kChatgptLabel));
  const auto& scripts = platform.window(kChatgptLabel)->init_scripts;
  EXPECT_EQ(std::find(scripts.begin(), scripts.end(), pending_bridge_resume_script()),
            scripts.end());
  // The window opened on the older host's home page: a ChatGPT page, handed over.
  EXPECT_EQ(statuses(), std::vector<std::string>{"navigating"});
}

// The kept send goes only into a finished page of the provider's origin that shows its
// conversation; any other load leaves it kept; it goes once; one kept too long is dropped.
TEST_F(Send, AKeptSendGoesOnlyIntoThePageItWaitsFor) {
  page_at(kChatgptLabel, "https://chatgpt.com/");
  ASSERT_TRUE(send(chatgpt()).ok());
  for (const char* elsewhere : {"about:blank", "https://chatgpt.com/", "https://chatgpt.com/c/conv-2",
                                "https://evil.example/c/conv-1", "http://chatgpt.com/c/conv-1"}) {
    EXPECT_FALSE(take_pending_bridge_handoff(bridge, app.hosts, elsewhere).has_value()) << elsewhere;
  }
  auto snippet = take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/conv-1?model=auto");
  ASSERT_TRUE(snippet.has_value());
  EXPECT_TRUE(contains(*snippet, "sessionStorage.setItem(\"__orvanelPendingBridge\""));
  EXPECT_TRUE(contains(*snippet, "\"expiresAt\":"));
  EXPECT_TRUE(contains(*snippet, "Plan three days in Rome"));
  EXPECT_FALSE(take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/conv-1").has_value());

  ASSERT_TRUE(send(chatgpt("bridge_attempt_old")).ok());
  bridge.pending_handoff->stored_at -= kPendingHandoffLifetimeMs + 1;
  EXPECT_FALSE(take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/conv-1").has_value());
  EXPECT_FALSE(bridge.pending_handoff.has_value());
}

// Right after start the window may still hold its first blank page while its address already
// names the provider: a send then waits for the load to finish instead of going into a page
// that is not the provider's, and the finished load resumes it (the kept send first, then the
// resume script that hands it back).
TEST_F(Send, ASendWhileThePageLoadsWaitsForTheLoadToFinish) {
  windows.page_hooks.pending_bridge_handoff_script = [this](const std::string& url) {
    return take_pending_bridge_handoff(bridge, app.hosts, url);
  };
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  chatgpt_page_load_handler(app, windows, PageLoadKind::Started, "https://chatgpt.com/c/conv-1");
  ASSERT_TRUE(send(chatgpt()).ok());
  EXPECT_TRUE(evaluated().empty());
  EXPECT_TRUE(platform.window(kChatgptLabel)->navigations.empty());
  EXPECT_EQ(statuses(), std::vector<std::string>{"navigating"});
  EXPECT_EQ(watchdogs, std::vector<std::string>{"bridge_attempt_1_a"});
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "sending");

  chatgpt_page_load_handler(app, windows, PageLoadKind::Finished, "https://chatgpt.com/c/conv-1");
  const auto& scripts = evaluated();
  auto kept = std::find_if(scripts.begin(), scripts.end(), [](const std::string& s) {
    return contains(s, "sessionStorage.setItem(\"__orvanelPendingBridge\"");
  });
  auto resume = std::find(scripts.begin(), scripts.end(), pending_bridge_resume_script());
  ASSERT_NE(kept, scripts.end());
  ASSERT_NE(resume, scripts.end());
  EXPECT_LT(kept, resume);
  EXPECT_FALSE(bridge.pending_handoff.has_value());

  // Loaded: the page's resumed call sends directly.
  auto resumed = chatgpt();
  resumed.resumed_by_page = true;
  platform.window(kChatgptLabel)->evaluated.clear();
  ASSERT_TRUE(send(resumed).ok());
  ASSERT_EQ(evaluated().size(), 1u);
  EXPECT_TRUE(contains(evaluated()[0], "bridge_attempt_1_a"));

  // A thread without a conversation waits for any page of the provider.
  store.exec("UPDATE threads SET remote_thread_id = 'local-1' WHERE id = 't1'");
  chatgpt_page_load_handler(app, windows, PageLoadKind::Started, "https://chatgpt.com/");
  ASSERT_TRUE(send(chatgpt("bridge_attempt_new")).ok());
  ASSERT_TRUE(bridge.pending_handoff.has_value());
  EXPECT_EQ(bridge.pending_handoff->target, "");
  EXPECT_TRUE(take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/whatever").has_value());
}

// Offline, a send asked for while the page loads waits for a page that never comes: the failed
// load ends it at once, as a message that never went out, and no later page of the provider
// gets it; a Claude page failing leaves a ChatGPT send alone.
TEST_F(Send, ASendWaitingForAPageThatFailsToLoadFailsAtOnceAndGoesNowhere) {
  windows.page_hooks.pending_bridge_handoff_script = [this](const std::string& url) {
    return take_pending_bridge_handoff(bridge, app.hosts, url);
  };
  windows.page_hooks.page_unreachable = [this](const std::string& service) {
    fail_send_waiting_for_unreachable_page(app, bridge, service);
  };
  install_load_error_page(app, windows, kChatgptLabel);
  install_load_error_page(app, windows, kClaudeLabel);
  store.exec("UPDATE threads SET remote_thread_id = 'local-1' WHERE id = 't1'");
  store.turn({.id = "turn_u1", .attempt_id = "bridge_attempt_1_a"});
  page_at(kChatgptLabel, "https://chatgpt.com/");
  chatgpt_page_load_handler(app, windows, PageLoadKind::Started, "https://chatgpt.com/");
  ASSERT_TRUE(send(chatgpt()).ok());
  ASSERT_TRUE(bridge.pending_handoff.has_value());
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "sending");

  platform.fail_load(kClaudeLabel, LoadFailure{"https://claude.ai/new", "Could not connect", false});
  EXPECT_TRUE(bridge.pending_handoff.has_value());
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "sending");

  platform.clear_emitted();
  platform.fail_load(kChatgptLabel, LoadFailure{"https://chatgpt.com/", "Could not connect", false});
  EXPECT_FALSE(bridge.pending_handoff.has_value());
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "failed");
  EXPECT_EQ(store.attempt_field("bridge_attempt_1_a", "last_error"),
            "ChatGPT cannot be reached, so this message was not sent.");
  EXPECT_EQ(store.sync_state("turn_u1"), "provider_abandoned");
  auto words = statuses();
  EXPECT_NE(std::find(words.begin(), words.end(), "stalled_before_accept"), words.end());

  // The provider answers again: its next page gets nothing of it.
  platform.window(kChatgptLabel)->evaluated.clear();
  chatgpt_page_load_handler(app, windows, PageLoadKind::Finished, "https://chatgpt.com/");
  for (const auto& script : evaluated()) EXPECT_FALSE(contains(script, "bridge_attempt_1_a"));

  // Nothing waits: a failed load changes nothing stored.
  platform.fail_load(kChatgptLabel, LoadFailure{"https://chatgpt.com/", "Could not connect", false});
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "failed");
}

// A provider page hands a send back only while its attempt still waits to go out; a Stop, a
// failure, a retry or an answer since then leaves it unsent and nothing stored changes.
TEST_F(Send, AResumedSendGoesOutOnlyWhileItsAttemptIsSending) {
  page_at(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  for (const char* status : {"local_pending", "accepted", "streaming", "local_final_pending_confirmation",
                             "confirmed", "failed", "abandoned", "superseded", "stopped"}) {
    SCOPED_TRACE(status);
    store.exec("DELETE FROM send_attempts");
    store.attempt("bridge_attempt_1_a", status);
    auto resumed = chatgpt();
    resumed.resumed_by_page = true;
    EXPECT_EQ(send(resumed).error(), kResumeRefused);
    EXPECT_EQ(store.status("bridge_attempt_1_a"), status);
    EXPECT_EQ(store.attempt_field("bridge_attempt_1_a", "updated_at"), "10");
  }
  auto unknown = chatgpt("bridge_attempt_never");
  unknown.resumed_by_page = true;
  EXPECT_EQ(send(unknown).error(), kResumeRefused);
  EXPECT_EQ(store.status("bridge_attempt_never"), "<none>");
  EXPECT_TRUE(evaluated().empty());
  EXPECT_TRUE(watchdogs.empty());
  EXPECT_TRUE(statuses().empty());

  // The workspace's own restart of a failed send still revives it.
  store.exec("UPDATE send_attempts SET status = 'failed'");
  ASSERT_TRUE(send(chatgpt()).ok());
  EXPECT_EQ(store.status("bridge_attempt_1_a"), "sending");
}

}  // namespace

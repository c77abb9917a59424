#include "bridge/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/bind_bridge.hpp"
#include "bridge/retry.hpp"
#include "bridge/send.hpp"
#include "bridge/stop.hpp"
#include "bridge/tests/provider_pages_fixture.hpp"
#include "bridge/tests/bridge_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "platform/fake_platform.hpp"
#include "windows/page_loads.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The report commands as pages call them, through the dispatcher, from a given window.
struct Reports : ::testing::Test {
  BridgeDb store;
  FakePlatform platform;
  App app{platform};
  BridgeState bridge;
  WindowsState windows;
  BodyTable bodies = [this] {
    BodyTable t;
    bind_bridge(t, bridge, windows);
    return t;
  }();
  Dispatcher dispatcher{app, bodies, 1};

  void SetUp() override {
    app.database_path = store.file;
    app.data_dir = (store.dir / "data").string();
    std::filesystem::create_directories(app.data_dir);
    store.thread("t1", "chatgpt", "conv-1");
    store.thread("t2", "chatgpt", "conv-2");
    store.thread("c1", "claude", "claude-1");
    store.attempt("a1", "sending", "turn_u1", "chatgpt", "t1");
    store.attempt("a2", "sending", "turn_u2", "chatgpt", "t2");
    store.attempt("ac", "sending", "turn_uc", "claude", "c1");
    store.turn({.id = "turn_u1", .attempt_id = "a1"});
    store.turn({.id = "turn_u2", .thread_id = "t2", .attempt_id = "a2"});
  }

  // A call of the window's page, through the page-call reader and the dispatcher.
  std::pair<bool, Json> call(const std::string& window, const std::string& name, Json args) {
    platform.set_call_handler([this](PageCall c) { route_page_call(dispatcher, std::move(c), {}); });
    std::string url = "orvanel://app/index.html";
    if (window != kWorkspaceLabel) {
      url = std::string(window == kClaudeLabel ? "https://claude.ai" : "https://chatgpt.com") + "/c/x";
    }
    auto answer = platform.call(window, name, std::move(args), true, url);
    if (!platform.wait_for(answer)) return {false, Json("no answer")};
    return {answer->ok, answer->value};
  }
  // The workspace, and the ChatGPT window at the address.
  void open_windows(const std::string& chatgpt_url) {
    for (auto [label, url] : {std::pair{std::string(kWorkspaceLabel), std::string("orvanel://app/index.html")},
                              std::pair{std::string(kChatgptLabel), chatgpt_url}}) {
      WindowOptions o;
      o.label = label;
      o.url = url;
      ASSERT_TRUE(platform.create_window(o).ok());
    }
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& e : platform.emitted()) {
      if (e.event == "provider-bridge-status") out.push_back(e.payload);
    }
    return out;
  }
  std::string log() {
    std::ifstream in(std::filesystem::path(app.data_dir) / "bridge.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Reports, AWordIsLoggedAppliedAndPassedOnAsReported) {
  ::testing::internal::CaptureStdout();
  auto [ok, v] = call(kChatgptLabel, "provider_bridge_status",
                      {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"},
                       {"status", "needs_login"}, {"message", "Log in first."}});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << v;
  EXPECT_TRUE(v.is_null());
  EXPECT_NE(out.find("[provider-bridge] service=chatgpt thread=t1 attempt=a1 status=needs_login "
                     "message=Log in first.\n"),
            std::string::npos);
  EXPECT_NE(log().find(" service=chatgpt thread=t1 attempt=a1 status=needs_login message=Log in first."),
            std::string::npos);
  EXPECT_EQ(store.status("a1"), "failed");
  EXPECT_EQ(store.attempt_field("a1", "last_error"), "Log in first.");
  EXPECT_EQ(store.sync_state("turn_u1"), "provider_abandoned");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (Json{{"thread_id", "t1"}, {"service", "chatgpt"}, {"status", "needs_login"},
                               {"message", "Log in first."}, {"attempt_id", "a1"}}));

  // A word outside the map changes nothing and is still passed on; the shown forms of an
  // absent attempt and message.
  ::testing::internal::CaptureStdout();
  std::tie(ok, v) = call(kChatgptLabel, "provider_bridge_status",
                         {{"threadId", "t1"}, {"service", "chatgpt"}, {"status", "timing"}});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << v;
  EXPECT_NE(out.find("attempt=- status=timing message=\n"), std::string::npos);
  EXPECT_TRUE(events().back()["attempt_id"].is_null());
  EXPECT_TRUE(events().back()["message"].is_null());
}

TEST_F(Reports, AFailureDoesNotFailAnAcceptedSendButIsStillPassedOn) {
  store.exec("UPDATE send_attempts SET status = 'streaming' WHERE id = 'a1'");
  auto [ok, v] = call(kChatgptLabel, "provider_bridge_failed",
                      {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"},
                       {"message", "The page went away."}});
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(store.status("a1"), "streaming");
  EXPECT_EQ(store.sync_state("turn_u1"), "provider_pending");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["status"], "failed");
  EXPECT_EQ(events()[0]["message"], "The page went away.");
  EXPECT_NE(log().find("status=failed message=The page went away."), std::string::npos);
}

// A page speaks only for its own window's service and of an attempt of that thread and
// service; every other report is refused and changes nothing.
TEST_F(Reports, APageCannotReportForAnotherProviderOrAnotherThreadsSend) {
  struct Case {
    const char* window;
    const char* thread;
    const char* service;
    const char* attempt;
  } cases[] = {
      {kClaudeLabel, "t1", "chatgpt", "a1"},    // the Claude page naming a ChatGPT send
      {kChatgptLabel, "t1", "chatgpt", "ac"},   // a Claude attempt under a ChatGPT thread
      {kChatgptLabel, "t1", "chatgpt", "a2"},   // another thread's attempt
      {kChatgptLabel, "t2", "chatgpt", "a1"},   // the attempt, under another thread
      {kChatgptLabel, "t1", "chatgpt", "nope"}, // no such attempt
      {kClaudeLabel, "c1", "chatgpt", "ac"},    // the right attempt, another service's word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.thread + " " + c.attempt);
    Json base = {{"threadId", c.thread}, {"service", c.service}, {"attemptId", c.attempt}};
    Json status = base;
    status["status"] = "failed";
    status["message"] = "x";
    Json failed = base;
    failed["message"] = "x";
    Json stream = base;
    stream["assistantText"] = "Injected reply";
    Json final = stream;
    final["isFinal"] = true;
    for (auto [name, args] : {std::pair{"provider_bridge_status", status},
                              std::pair{"provider_bridge_failed", failed},
                              std::pair{"stream_provider_bridge_turn", stream},
                              std::pair{"stream_provider_bridge_turn", final},
                              std::pair{"finish_provider_bridge_turn", stream}}) {
      auto [ok, v] = call(c.window, name, args);
      EXPECT_FALSE(ok) << name;
      // A send of the other provider is refused before the body runs; the rest by the body.
      std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      EXPECT_TRUE(text == "this page cannot report for that send" ||
                  text.rfind(std::string(name) + " refused: the calling window is not the ", 0) == 0)
          << name << ": " << text;
    }
  }
  EXPECT_EQ(store.status("a1"), "sending");
  EXPECT_EQ(store.status("a2"), "sending");
  EXPECT_EQ(store.status("ac"), "sending");
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM turns WHERE role = 'assistant'"), "0");
  EXPECT_TRUE(platform.emitted().empty());

  // The Claude page finishing its own send is answered.
  auto [ok, v] = call(kClaudeLabel, "finish_provider_bridge_turn",
                      {{"threadId", "c1"}, {"service", "claude"}, {"attemptId", "ac"},
                       {"assistantText", "Ciao"}});
  EXPECT_TRUE(ok) << v;
  EXPECT_EQ(store.status("ac"), "local_final_pending_confirmation");
}

TEST_F(Reports, APageTakesOnlyTheAttachmentsOfItsOwnServicesSend) {
  bridge.attachments.by_attempt["a1"] = {{"a.png", "image/png", "data:,"}};
  // The other provider's page is refused and takes nothing.
  auto [ok, v] = call(kClaudeLabel, "take_bridge_attachments", {{"attemptId", "a1"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "take_bridge_attachments refused: the calling window is not the chatgpt window");
  std::tie(ok, v) = call(kChatgptLabel, "take_bridge_attachments", {{"attemptId", "a1"}});
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v, (Json{{{"name", "a.png"}, {"mimeType", "image/png"}, {"dataUrl", "data:,"}}}));
  std::tie(ok, v) = call(kChatgptLabel, "take_bridge_attachments", {{"attemptId", "a1"}});
  EXPECT_EQ(v, Json::array());
}

TEST_F(Reports, APageResumesOnlyASendTheWorkspaceStartedForItsService) {
  WindowOptions o;
  o.label = kChatgptLabel;
  o.url = "https://chatgpt.com/c/conv-1";
  ASSERT_TRUE(platform.create_window(o).ok());
  Json args = {{"threadId", "t1"}, {"service", "chatgpt"}, {"message", "hello"}, {"attemptId", "nope"}};
  auto [ok, v] = call(kChatgptLabel, "send_message_via_provider", args);
  EXPECT_FALSE(ok);
  args["attemptId"] = "a2";
  std::tie(ok, v) = call(kChatgptLabel, "send_message_via_provider", args);
  EXPECT_FALSE(ok);
  args.erase("attemptId");
  std::tie(ok, v) = call(kChatgptLabel, "send_message_via_provider", args);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(platform.window(kChatgptLabel)->evaluated.empty());
  EXPECT_EQ(store.status("nope"), "<none>");
}

// A page report for a send that has ended (retried, stopped, finished) is refused with its
// reason and changes nothing; a failed send still takes a late word of the provider.
TEST_F(Reports, AReportForAnEndedSendIsRefusedAndChangesNothing) {
  struct Case {
    const char* status;
    const char* error;  // null: taken
  } cases[] = {
      {"superseded", "This send was replaced by a retry; nothing more is stored for it."},
      {"stopped", "This send was stopped; its page can no longer report for it."},
      {"local_final_pending_confirmation", "This send has finished; its page can no longer report for it."},
      {"failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    store.exec(std::string("UPDATE send_attempts SET status = '") + c.status +
               "', updated_at = 10, last_error = 'kept' WHERE id = 'a1'");
    platform.clear_emitted();
    for (const char* command : {"provider_bridge_status", "provider_bridge_failed"}) {
      auto [ok, v] = call(kChatgptLabel, command,
                          {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"},
                           {"status", "accepted"}, {"message", "late"}});
      if (!c.error) {
        EXPECT_TRUE(ok) << v;
        continue;
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(v, c.error) << command;
      EXPECT_EQ(store.status("a1"), c.status);
      EXPECT_EQ(store.attempt_field("a1", "updated_at"), "10");
      EXPECT_EQ(store.attempt_field("a1", "last_error"), "kept");
      EXPECT_TRUE(events().empty());
    }
    // A word that moves nothing is only passed on.
    auto [ok, v] = call(kChatgptLabel, "provider_bridge_status",
                        {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"}, {"status", "timing"}});
    EXPECT_TRUE(ok) << v;
  }
  EXPECT_EQ(store.status("a1"), "accepted");
}

// The accept deadline failed the send while its page still worked on it: the page's late words
// from before acceptance neither make it sending again nor reach the workspace over its failure
// text; word that the provider took the message still counts.
TEST_F(Reports, AFailedSendKeepsItsFailureAgainstLateProgressWords) {
  store.exec("UPDATE send_attempts SET status = 'failed', updated_at = 10, last_error = 'stalled' WHERE id = 'a1'");
  store.exec("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = 'turn_u1'");
  for (const char* word : {"prompt_ready", "recovering", "sent", "composer_found", "attaching", "started"}) {
    auto [ok, v] = call(kChatgptLabel, "provider_bridge_status",
                        {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"},
                         {"status", word}, {"message", "Prompt placed in ChatGPT. Sending..."}});
    EXPECT_FALSE(ok) << word;
    EXPECT_EQ(v, "This send has failed; its page can no longer report progress for it.") << word;
  }
  EXPECT_EQ(store.status("a1"), "failed");
  EXPECT_EQ(store.attempt_field("a1", "updated_at"), "10");
  EXPECT_EQ(store.attempt_field("a1", "last_error"), "stalled");
  EXPECT_EQ(store.sync_state("turn_u1"), "provider_abandoned");
  EXPECT_TRUE(events().empty());

  auto [ok, v] = call(kChatgptLabel, "provider_bridge_status",
                      {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"}, {"status", "accepted"}});
  EXPECT_TRUE(ok) << v;
  EXPECT_EQ(store.status("a1"), "accepted");
}

// Stop pressed while the hand-off navigates: the conversation's page may still hand the send
// back, and it is refused; nothing goes out twice.
TEST_F(Reports, AStopDuringTheHandOffKeepsTheSendFromGoingOut) {
  open_windows("https://chatgpt.com/");
  Json args = {{"threadId", "t1"}, {"service", "chatgpt"}, {"message", "hello"}, {"attemptId", "a1"},
               {"localUserTurnId", "turn_u1"}};
  auto [ok, v] = call(kWorkspaceLabel, "send_message_via_provider", args);
  ASSERT_TRUE(ok) << v;
  ASSERT_TRUE(bridge.pending_handoff.has_value());
  ASSERT_TRUE(stop_send(platform, app, bridge, "chatgpt", std::string("a1")).ok());
  EXPECT_FALSE(bridge.pending_handoff.has_value());
  EXPECT_EQ(store.status("a1"), "stopped");
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/conv-1";
  platform.window(kChatgptLabel)->evaluated.clear();
  std::tie(ok, v) = call(kChatgptLabel, "send_message_via_provider", args);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, kResumeRefused);
  EXPECT_TRUE(platform.window(kChatgptLabel)->evaluated.empty());
  EXPECT_EQ(store.status("a1"), "stopped");
}

// A Stop landing after each step of a hand-off into another conversation ends the send one of
// two ways: the message never goes out (the answer says so, the page's every later call for it
// is refused and no send script runs after the Stop), or it went out once (the answer says so,
// nothing runs again). The page's word is its cancel script's value.
TEST_F(Reports, AStopAfterEachStepOfAHandOffEndsTheSendOnce) {
  // The steps in their order; a Stop lands before the one named.
  enum Step { send, load_starts, load_finishes, page_resumes, page_clicks, page_accepts, end };
  struct Case {
    const char* name;
    Step stop_before;
    bool page_sent;  // what the page's cancel script answers
    bool went_out;
  };
  const Case cases[] = {
      {"before the send reached the program", send, false, false},
      {"after the send, before its page started loading", load_starts, false, false},
      {"while the conversation loads", load_finishes, false, false},
      {"after the load handed the send to the page", page_resumes, false, false},
      {"after the page's send script started, before its click", page_clicks, false, false},
      {"after the send script pressed send", page_accepts, true, true},
      // The document that sent may be gone by then: the store's word is enough.
      {"after the provider accepted", end, false, true},
  };
  const std::string conv = "https://chatgpt.com/c/conv-1";
  open_windows("https://chatgpt.com/c/conv-2");
  windows.page_hooks.pending_bridge_handoff_script = [this](const std::string& url) {
    return take_pending_bridge_handoff(bridge, app.hosts, url);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/conv-2";
    platform.window(kChatgptLabel)->evaluated.clear();
    const std::string attempt = std::string("h_") + std::to_string(c.stop_before);
    platform.script_result("const attemptId = \"" + attempt + "\";", Json{{"sent", c.page_sent}});
    Json args = {{"threadId", "t1"}, {"service", "chatgpt"}, {"message", "hello"},
                 {"attemptId", attempt}, {"localUserTurnId", "turn_u1"}};
    Json accept = {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", attempt},
                   {"status", "accepted"}, {"message", "Prompt accepted by ChatGPT."}};
    // Send scripts of this attempt given to the page.
    auto sends = [&] {
      const auto& all = platform.window(kChatgptLabel)->evaluated;
      return std::count_if(all.begin(), all.end(), [&](const std::string& s) {
        return s.find("provider_bridge_status") != std::string::npos && s.find(attempt) != std::string::npos;
      });
    };
    auto step = [&](int s) -> bool {
      switch (s) {
        case send: return call(kWorkspaceLabel, "send_message_via_provider", args).first;
        case load_starts:
          chatgpt_page_load_handler(app, windows, PageLoadKind::Started, conv);
          platform.window(kChatgptLabel)->url = conv;
          return true;
        case load_finishes: chatgpt_page_load_handler(app, windows, PageLoadKind::Finished, conv); return true;
        case page_resumes: return call(kChatgptLabel, "send_message_via_provider", args).first;
        case page_clicks: return true;
        case page_accepts: return call(kChatgptLabel, "provider_bridge_status", accept).first;
      }
      return false;
    };
    for (int s = send; s < c.stop_before; ++s) ASSERT_TRUE(step(s)) << s;
    auto went_out = stop_send(platform, app, bridge, "chatgpt", attempt);
    ASSERT_TRUE(went_out.ok()) << went_out.error();
    EXPECT_EQ(*went_out, c.went_out);
    const auto sent_before_stop = sends();
    // What the user's and the page's later calls for it get: each one that would move the
    // send on is refused.
    for (int s = c.stop_before; s < end; ++s) {
      bool ok = step(s);
      if (s == send || s == page_resumes || s == page_accepts) {
        EXPECT_FALSE(ok) << "step " << s;
      }
    }
    EXPECT_EQ(store.status(attempt), "stopped");
    EXPECT_FALSE(bridge.pending_handoff.has_value());
    EXPECT_EQ(sends(), c.went_out ? 1 : sent_before_stop) << "a send script ran after the Stop";
    if (!c.went_out) {
      EXPECT_EQ(sends(), c.stop_before > page_resumes ? 1 : 0);
    }
    platform.clear_emitted();
  }
}

// Retry pressed twice on one failed message: the first validation keeps the turn for its
// retry, the second is refused, and once the retry has superseded it the turn is retired.
TEST_F(Reports, TwoRetriesOfOneMessageSendItOnce) {
  store.exec("UPDATE send_attempts SET status = 'failed' WHERE id = 'a1'");
  store.exec("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = 'turn_u1'");
  Json args = {{"threadId", "t1"}, {"turnId", "turn_u1"}};
  auto [ok, v] = call(kWorkspaceLabel, "validate_retry_turn", args);
  ASSERT_TRUE(ok) << v;
  std::tie(ok, v) = call(kWorkspaceLabel, "validate_retry_turn", args);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, kRetryRunning);

  store.attempt("a_retry", "sending", "turn_r", "chatgpt", "t1");
  store.turn({.id = "turn_r", .attempt_id = "a_retry", .created_at = 200});
  std::tie(ok, v) = call(kWorkspaceLabel, "supersede_retry_turn",
                         {{"originalTurnId", "turn_u1"}, {"replacementTurnId", "turn_r"}});
  ASSERT_TRUE(ok) << v;
  EXPECT_TRUE(bridge.retry_reservations.reserved_at.empty());
  std::tie(ok, v) = call(kWorkspaceLabel, "validate_retry_turn", args);
  EXPECT_EQ(v, kRetryNotRetryable);
}

}  // namespace

#include "bridge/stop.hpp"

#include <gtest/gtest.h>

#include "bridge/send.hpp"
#include "bridge/tests/provider_pages_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

using Stop = ProviderPages;

TEST_F(Stop, EachServiceGetsItsOwnCancelScriptWithTheAttemptAsALiteral) {
  open(kChatgptLabel);
  open(kClaudeLabel);
  ASSERT_TRUE(stop("chatgpt", std::string("bridge_attempt_1_a\"b")).ok());
  ASSERT_TRUE(stop("claude", std::nullopt).ok());
  ASSERT_EQ(evaluated(kChatgptLabel).size(), 1u);
  ASSERT_EQ(evaluated(kClaudeLabel).size(), 1u);
  const auto& chatgpt = evaluated(kChatgptLabel)[0];
  const auto& claude = evaluated(kClaudeLabel)[0];
  EXPECT_NE(chatgpt.find(R"(const attemptId = "bridge_attempt_1_a\"b";)"), std::string::npos);
  EXPECT_NE(chatgpt.find("stop-button"), std::string::npos);
  EXPECT_NE(claude.find(R"(const attemptId = "";)"), std::string::npos);
  EXPECT_EQ(claude.find("click"), std::string::npos);
}

TEST_F(Stop, OtherServicesAreRefusedAndMissingWindowsIgnored) {
  for (const char* service : {"ChatGPT", "", "Claude", "gemini"}) {
    EXPECT_EQ(stop(service, std::string("a")).error(),
              kStopUnsupportedService)
        << service;
  }
  EXPECT_TRUE(stop("claude", std::string("a")).ok());
  EXPECT_TRUE(stop("chatgpt", std::nullopt).ok());
}

// A stopped send ends as stopped (the watchdog leaves that alone, no retry is offered), also
// when its window is gone; its turn and the rest stay; nothing is emitted.
TEST_F(Stop, TheSendEndsStoppedAndNothingIsEmitted) {
  store.thread("t1");
  store.attempt("a", "streaming", "u");
  store.attempt("b", "sending");
  store.attempt("done", "local_final_pending_confirmation");
  store.turn({.id = "u", .attempt_id = "a"});
  open(kChatgptLabel);
  ASSERT_TRUE(stop("chatgpt", std::string("a")).ok());
  ASSERT_TRUE(stop("chatgpt", std::string("done")).ok());
  ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
  ASSERT_TRUE(stop("chatgpt", std::string("b")).ok());
  // Another service's Stop does not end this one.
  ASSERT_TRUE(stop("claude", std::string("a")).ok());
  EXPECT_EQ(store.status("a"), "stopped");
  EXPECT_EQ(store.status("b"), "stopped");
  EXPECT_EQ(store.status("done"), "local_final_pending_confirmation");
  EXPECT_EQ(store.sync_state("u"), "provider_pending");
  EXPECT_TRUE(platform.emitted().empty());
}

// A send kept for a page that has not loaded yet never goes out once stopped; another
// attempt's stays.
TEST_F(Stop, AKeptHandOffOfTheAttemptIsDropped) {
  open(kChatgptLabel);
  bridge.pending_handoff = PendingBridgeHandoff{"other", "conv-1", Json::object(), 1};
  ASSERT_TRUE(stop("chatgpt", std::string("a")).ok());
  EXPECT_TRUE(bridge.pending_handoff.has_value());
  bridge.pending_handoff = PendingBridgeHandoff{"a", "conv-1", Json::object(), 1};
  ASSERT_TRUE(stop("chatgpt", std::string("a")).ok());
  EXPECT_FALSE(bridge.pending_handoff.has_value());
}

// The Stop's answer: the message had gone out when the store already knew the provider had it,
// or the page says its send script handed it to the send button; a page that cannot answer
// leaves the store's word.
TEST_F(Stop, TheAnswerSaysWhetherTheMessageHadGoneOut) {
  struct Case {
    const char* status;  // nullptr: no attempt stored yet
    std::optional<bool> page_sent;  // nullopt: the page's evaluation fails
    bool window = true;
    bool went_out;
  };
  const Case cases[] = {
      {nullptr, false, true, false},
      {"sending", false, true, false},
      {"sending", true, true, true},
      {"sending", std::nullopt, true, false},
      {"accepted", false, true, true},
      {"streaming", std::nullopt, true, true},
      {"local_final_pending_confirmation", false, true, true},
      {"failed", false, true, false},
      {"sending", true, false, false},
      {"streaming", false, false, true},
  };
  store.thread("t1");
  int n = 0;
  for (const auto& c : cases) {
    const std::string attempt = "a" + std::to_string(n++);
    SCOPED_TRACE(attempt + " " + (c.status ? c.status : "none"));
    if (c.window && !platform.has_window(kChatgptLabel)) open(kChatgptLabel);
    if (!c.window && platform.has_window(kChatgptLabel)) ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
    if (c.status) store.attempt(attempt, c.status);
    const std::string needle = "const attemptId = \"" + attempt + "\";";
    if (c.page_sent) platform.script_result(needle, Json{{"sent", *c.page_sent}});
    else platform.script_result(needle, fail("the page went away"));
    auto answer = stop("chatgpt", attempt);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.went_out);
  }
  // No attempt named: nothing is known to have gone out.
  open(kChatgptLabel);
  EXPECT_EQ(*stop("chatgpt", std::nullopt), false);
}

// A Stop that comes before its send: the send is refused, recorded as stopped (its one end
// state) and nothing reaches the page; other sends go on.
TEST_F(Stop, ASendArrivingAfterItsStopNeverGoesOut) {
  store.thread("t1");
  open(kChatgptLabel);
  ASSERT_EQ(*stop("chatgpt", std::string("early")), false);
  platform.window(kChatgptLabel)->evaluated.clear();
  SendRequest r;
  r.thread_id = "t1";
  r.service = "chatgpt";
  r.message = "hello";
  r.attempt_id = "early";
  r.local_user_turn_id = "u1";
  std::vector<std::string> watchdogs;
  auto sent = send_message_via_provider(app, bridge, windows, r, [&](const std::string& id) { watchdogs.push_back(id); });
  EXPECT_EQ(sent.error(), kStoppedBeforeSend);
  EXPECT_EQ(store.status("early"), "stopped");
  EXPECT_TRUE(evaluated(kChatgptLabel).empty());
  EXPECT_TRUE(platform.window(kChatgptLabel)->navigations.empty());
  EXPECT_TRUE(watchdogs.empty());
}

}  // namespace

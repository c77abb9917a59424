#include "bridge/stop.hpp"

#include <gtest/gtest.h>

#include "bridge/tests/provider_pages_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

using Stop = ProviderPages;

TEST_F(Stop, EachServiceGetsItsOwnCancelScriptWithTheAttemptAsALiteral) {
  open(kChatgptLabel);
  open(kClaudeLabel);
  ASSERT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::string("bridge_attempt_1_a\"b")).ok());
  ASSERT_TRUE(stop_provider_generation(app, bridge, "claude", std::nullopt).ok());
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
    EXPECT_EQ(stop_provider_generation(app, bridge, service, std::string("a")).error(),
              kStopUnsupportedService)
        << service;
  }
  EXPECT_TRUE(stop_provider_generation(app, bridge, "claude", std::string("a")).ok());
  EXPECT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::nullopt).ok());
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
  ASSERT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::string("a")).ok());
  ASSERT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::string("done")).ok());
  ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
  ASSERT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::string("b")).ok());
  // Another service's Stop does not end this one.
  ASSERT_TRUE(stop_provider_generation(app, bridge, "claude", std::string("a")).ok());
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
  ASSERT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::string("a")).ok());
  EXPECT_TRUE(bridge.pending_handoff.has_value());
  bridge.pending_handoff = PendingBridgeHandoff{"a", "conv-1", Json::object(), 1};
  ASSERT_TRUE(stop_provider_generation(app, bridge, "chatgpt", std::string("a")).ok());
  EXPECT_FALSE(bridge.pending_handoff.has_value());
}

}  // namespace

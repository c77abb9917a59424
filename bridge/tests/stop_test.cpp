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
  ASSERT_TRUE(stop_provider_generation(app, "chatgpt", std::string("bridge_attempt_1_a\"b")).ok());
  ASSERT_TRUE(stop_provider_generation(app, "claude", std::nullopt).ok());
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
    EXPECT_EQ(stop_provider_generation(app, service, std::string("a")).error(),
              kStopUnsupportedService)
        << service;
  }
  EXPECT_TRUE(stop_provider_generation(app, "claude", std::string("a")).ok());
  EXPECT_TRUE(stop_provider_generation(app, "chatgpt", std::nullopt).ok());
}

TEST_F(Stop, WritesNothingAndEmitsNothing) {
  open(kChatgptLabel);
  store.thread("t1");
  store.attempt("a", "streaming", "u");
  store.turn({.id = "u", .attempt_id = "a"});
  ASSERT_TRUE(stop_provider_generation(app, "chatgpt", std::string("a")).ok());
  EXPECT_EQ(store.status("a"), "streaming");
  EXPECT_EQ(store.attempt_field("a", "updated_at"), "10");
  EXPECT_EQ(store.sync_state("u"), "provider_pending");
  EXPECT_TRUE(platform.emitted().empty());
}

}  // namespace

#include "bridge/bind_bridge.hpp"

#include <gtest/gtest.h>

#include "bridge/tests/bridge_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The command as a page calls it: JSON in, the dispatcher's reading, the body, JSON out.
struct Commands : ::testing::Test {
  BridgeDb store;
  void SetUp() override { app.database_path = store.file; }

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

  // A call of the workspace page, through the page-call reader and the dispatcher.
  std::pair<bool, Json> call(const std::string& name, Json args) {
    platform.set_call_handler([this](PageCall c) { route_page_call(dispatcher, std::move(c), {}); });
    auto answer = platform.call(kWorkspaceLabel, name, std::move(args), true,
                                "orvanel://app/index.html");
    if (!platform.wait_for(answer)) return {false, Json("no answer")};
    return {answer->ok, answer->value};
  }
};

TEST_F(Commands, AppendProviderUserTurnAnswersTheTurnRecord) {
  auto [ok, turn] = call("append_provider_user_turn",
                         {{"input",
                           {{"threadId", "t1"}, {"service", "chatgpt"}, {"role", "user"},
                            {"plainText", " hi "}, {"attemptId", "bridge_attempt_5_abc"},
                            {"attachments", {{{"name", "p.png"}, {"mimeType", "image/png"}, {"dataUrl", "data:,"}}}},
                            {"syncState", nullptr}}}});
  ASSERT_TRUE(ok) << turn.dump();
  std::vector<std::string> keys;
  for (auto it = turn.begin(); it != turn.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "thread_id", "role", "content_rendered_html",
                                            "content_raw_json", "artifact_type", "artifact_source",
                                            "created_at", "has_images", "has_artifacts",
                                            "provider_created_at"}));
  EXPECT_EQ(turn["has_images"], 1);
  EXPECT_TRUE(turn["artifact_type"].is_null());
  EXPECT_EQ(Json::parse(turn["content_raw_json"].get<std::string>())["text"], "hi");
  EXPECT_EQ(store.status("bridge_attempt_5_abc"), "local_pending");
}

TEST_F(Commands, BadInputIsRefusedWithItsText) {
  auto [ok, error] = call("append_provider_user_turn",
                          {{"input", {{"threadId", "t1"}, {"service", "chatgpt"}, {"role", "  "},
                                      {"plainText", "x"}, {"attemptId", "bridge_attempt_6"}}}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "thread_id, role, and attempt_id are required");
  EXPECT_EQ(store.status("bridge_attempt_6"), "<none>");

  // Missing members are the dispatcher's refusal; the body does not run.
  auto [ok2, error2] = call("append_provider_user_turn",
                            {{"input", {{"threadId", "t1"}, {"service", "chatgpt"}, {"role", "user"},
                                        {"plainText", "x"}}}});
  EXPECT_FALSE(ok2);
  EXPECT_NE(error2.get<std::string>().find("missing field `attemptId`"), std::string::npos) << error2;
}

}  // namespace

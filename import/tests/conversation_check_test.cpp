#include "import/conversation_check.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/dispatcher.hpp"
#include "import/bind_import.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;

namespace {

const CallOrigin kChatgptTop{kChatgptLabel, true, "https://chatgpt.com/c/1", "https://chatgpt.com"};

struct Check : ::testing::Test {
  void SetUp() override {
    WindowOptions o;
    o.label = kChatgptLabel;
    o.url = "https://chatgpt.com/";
    ASSERT_TRUE(fake.create_window(o).ok());
  }

  // Runs the check on a thread of its own, as the task pool would, while this thread plays the
  // main loop; `wait` stands for the 50 ms between the polls.
  Result<ConversationCheck> run(const std::string& id, std::function<void(int poll)> on_poll, int polls = 120) {
    int poll = 0;
    ConversationCheckWaits waits;
    waits.polls = polls;
    waits.wait = [&] { on_poll(poll++); };
    auto done = std::async(std::launch::async,
                           [&] { return check_chatgpt_conversation_exists(app, imports.conversation_checks, id, waits); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) fake.drain();
    polls_made = poll;
    return done.get();
  }
  // The one token the store holds now.
  std::string pending_token() {
    std::lock_guard lock(imports.conversation_checks.mu);
    return imports.conversation_checks.results.size() == 1 ? imports.conversation_checks.results.begin()->first
                                                      : std::string();
  }
  std::size_t entries() {
    std::lock_guard lock(imports.conversation_checks.mu);
    return imports.conversation_checks.results.size();
  }

  FakePlatform fake;
  App app{fake};
  WindowsState windows;
  ImportState imports;
  BridgeState bridge;
  int polls_made = 0;
};

}  // namespace

TEST_F(Check, ThePagesAnswerIsReturnedAndTakenOut) {
  for (bool exists : {false, true}) {
    std::string token;
    auto answer = run("conv-1", [&](int poll) {
      if (poll != 3) return;
      token = pending_token();
      // A later answer replaces one the check has not taken yet.
      ASSERT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, !exists).ok());
      ASSERT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, exists).ok());
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, exists);
    EXPECT_EQ(polls_made, 4);
    EXPECT_EQ(entries(), 0u);

    // The probe carried the token and the id as literals.
    const auto& scripts = fake.window(kChatgptLabel)->evaluated;
    ASSERT_FALSE(scripts.empty());
    EXPECT_NE(scripts.back().find("\"" + token + "\""), std::string::npos);
    EXPECT_NE(scripts.back().find("\"conv-1\""), std::string::npos);

    // A late answer for the taken token is dropped and files nothing.
    EXPECT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, false).ok());
    EXPECT_EQ(entries(), 0u);
  }
}

TEST_F(Check, NoAnswerInTimeIsNotKnown) {
  std::string token;
  auto answer = run("conv-2", [&](int poll) {
    if (poll == 0) token = pending_token();
    // Tokens that are not the check's: another case, blanks, never filed.
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string other : {upper, " " + token, std::string("conv_check_0")}) {
      ASSERT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, other, false).ok());
    }
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(conversation_check_json(*answer), Json("unknown"));
  EXPECT_EQ(polls_made, 120);
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, false).ok());
  EXPECT_EQ(entries(), 0u);
}

// The page could not tell (a server error, a mixed answer, a page that is not the
// conversation's): the check says not known at once, never that the conversation exists. An
// answer the page did give is not undone by a later "could not tell".
TEST_F(Check, APageThatCouldNotTellIsNotKnownAtOnce) {
  std::string token;
  auto answer = run("conv-5", [&](int poll) {
    if (poll != 2) return;
    token = pending_token();
    ASSERT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, std::nullopt).ok());
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(conversation_check_json(*answer), Json("unknown"));
  EXPECT_EQ(polls_made, 3);
  EXPECT_EQ(entries(), 0u);
  // Late answers for it are dropped.
  EXPECT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, true).ok());
  EXPECT_EQ(entries(), 0u);

  auto kept = run("conv-6", [&](int poll) {
    if (poll != 0) return;
    token = pending_token();
    ASSERT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, false).ok());
    ASSERT_TRUE(store_conversation_check_result(imports.conversation_checks, kChatgptTop, token, std::nullopt).ok());
  });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, std::optional<bool>(false));
}

TEST_F(Check, OnlyTheChatgptTopFrameMayAnswer) {
  for (CallOrigin from : {CallOrigin{kClaudeLabel, true, "https://claude.ai/", "https://claude.ai"},
                          CallOrigin{kChatgptLabel, false, "https://chatgpt.com/", "https://chatgpt.com"},
                          CallOrigin{kWorkspaceLabel, true, "orvanel://app/index.html", "orvanel://app"}}) {
    auto answer = run("conv-3", [&](int poll) {
      if (poll != 0) return;
      auto refused = store_conversation_check_result(imports.conversation_checks, from, pending_token(), false);
      EXPECT_FALSE(refused.ok()) << from.window_label;
    }, /*polls=*/5);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, std::nullopt) << from.window_label;
  }
}

TEST_F(Check, NoWindowOrAFailedEvaluation) {
  ASSERT_TRUE(fake.close_window(kChatgptLabel).ok());
  auto none = run("conv-4", [](int) { FAIL() << "no window, no polls"; });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(entries(), 0u);
}

// A window on another site than ChatGPT, by a navigation or a redirect, a sign-in page among
// them, gets no probe: the check is refused, nothing is filed and the page runs nothing.
TEST_F(Check, AWindowOffChatgptGetsNoProbe) {
  for (const char* url : {"https://evil.example/c/conv-5", "https://chatgpt.com.evil.example/",
                          "https://auth.openai.com/log-in", "about:blank"}) {
    SCOPED_TRACE(url);
    fake.window(kChatgptLabel)->url = url;
    const std::size_t evaluated = fake.window(kChatgptLabel)->evaluated.size();
    auto refused = run("conv-5", [](int) { FAIL() << "no probe, no polls"; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again.");
    EXPECT_EQ(fake.window(kChatgptLabel)->evaluated.size(), evaluated);
    EXPECT_EQ(entries(), 0u);
  }
}

TEST(CheckTokens, KeepThePrefixAndDifferWithinOneMillisecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = make_conversation_check_token();
    ASSERT_EQ(token.rfind("conv_check_", 0), 0u);
    auto suffix = token.substr(token.rfind('_') + 1);
    EXPECT_EQ(suffix.size(), 32u);
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Through the dispatcher: the probe's call from the Claude window is refused, an unknown token
// from the ChatGPT page resolves with null.
TEST(CheckCommands, AnswerChannelThroughTheDispatcher) {
  FakePlatform fake;
  App app{fake};
  WindowsState windows;
  ImportState imports;
  BridgeState bridge;
  BodyTable bodies;
  bind_import(bodies, imports, bridge, windows);
  Dispatcher dispatcher(app, bodies);
  fake.set_call_handler([&](PageCall call) { route_page_call(dispatcher, std::move(call), {}); });
  for (const char* label : {kChatgptLabel, kClaudeLabel}) {
    WindowOptions o;
    o.label = label;
    ASSERT_TRUE(fake.create_window(o).ok());
  }
  {
    std::lock_guard lock(imports.conversation_checks.mu);
    imports.conversation_checks.results["conv_check_1_ab"] = std::nullopt;
  }
  auto from_claude = fake.call(kClaudeLabel, "store_conversation_check_result",
                               {{"token", "conv_check_1_ab"}, {"exists", false}}, true, "https://claude.ai/");
  ASSERT_TRUE(fake.wait_for(from_claude));
  EXPECT_FALSE(from_claude->ok);
  auto unknown = fake.call(kChatgptLabel, "store_conversation_check_result",
                           {{"token", "conv_check_2_cd"}, {"exists", false}}, true, "https://chatgpt.com/");
  ASSERT_TRUE(fake.wait_for(unknown));
  EXPECT_TRUE(unknown->ok);
  EXPECT_TRUE(unknown->value.is_null());
  auto answered = fake.call(kChatgptLabel, "store_conversation_check_result",
                            {{"token", "conv_check_1_ab"}, {"exists", false}}, true, "https://chatgpt.com/");
  ASSERT_TRUE(fake.wait_for(answered));
  EXPECT_TRUE(answered->ok);
  // "Could not tell" comes as null (or with no answer at all) and takes a pending token out.
  for (Json args : {Json{{"token", "conv_check_3_ef"}, {"exists", nullptr}}, Json{{"token", "conv_check_3_ef"}}}) {
    {
      std::lock_guard lock(imports.conversation_checks.mu);
      imports.conversation_checks.results["conv_check_3_ef"] = std::nullopt;
    }
    auto untold = fake.call(kChatgptLabel, "store_conversation_check_result", args, true, "https://chatgpt.com/");
    ASSERT_TRUE(fake.wait_for(untold));
    EXPECT_TRUE(untold->ok) << args.dump();
    std::lock_guard lock(imports.conversation_checks.mu);
    EXPECT_EQ(imports.conversation_checks.results.count("conv_check_3_ef"), 0u) << args.dump();
  }
  std::lock_guard lock(imports.conversation_checks.mu);
  EXPECT_EQ(imports.conversation_checks.results.size(), 1u);
  EXPECT_EQ(imports.conversation_checks.results["conv_check_1_ab"], std::optional<bool>(false));
}

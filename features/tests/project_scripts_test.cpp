/*
 * Checks the commands that send scripts to the ChatGPT and Claude views, on a fake platform that
 * records each script instead of running it. A command finds its provider's window, checks which
 * site it shows, writes its arguments into a script as literals and hands that to the window. An
 * ok answer therefore means that the script was accepted, not that the page did the work. Commands
 * calls the functions directly, while Dispatch sends the same commands through argument reading
 * and the permission check. Both need open_views before a command can succeed.
 */
#include "features/project_scripts.hpp"

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "features/bind_features.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;

namespace {

// Counts overlapping matches, because the search resumes one character after the last hit: "aa" is
// found twice in "aaa". An empty part matches at each position and at the end, so it gives the
// length plus one.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool has(const std::string& text, const std::string& part) { return count(text, part) > 0; }

// A name that would end a string literal, a script element or a template substitution if it
// were pasted in, with a line break and letters outside ASCII.
const std::string kNasty = "Q3 \"plans\" \\ </script>\n`${x}` 'a' Zürich 東京";
// Its JSON literal as the program writes it: ASCII only, the page reads the same text.
const std::string kNastyLiteral =
    R"("Q3 \"plans\" \\ \u003c\/script\u003e\n\u0060\u0024{x}\u0060 \u0027a\u0027 Z\u00fcrich \u6771\u4eac")";

struct Commands : ::testing::Test {
  // Each view on its provider's page.
  void open_views() {
    // The windows must exist before their addresses can be set, since window() looks them up by
    // label.
    ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
    ASSERT_TRUE(platform.create_window(WindowOptions{.label = kClaudeLabel}).ok());
    platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/c-2";
    platform.window(kClaudeLabel)->url = "https://claude.ai/chat/u-1";
  }
  // Every command once, each with the text a refusal answers.
  std::vector<std::pair<Status, std::string>> run_all() {
    const std::string gpt = "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again.";
    const std::string cl = "The Claude window is not showing Claude: open Claude there, then try again.";
    std::vector<std::pair<Status, std::string>> runs;
    // Each command runs as its entry is added, so the list holds finished results in this order,
    // five for ChatGPT and then two for Claude.
    runs.emplace_back(run_workspace_assignment(app, "W", "c", "t", std::nullopt), gpt);
    runs.emplace_back(assign_conversation_to_project(app, "c", "g-p-1", "t"), gpt);
    runs.emplace_back(run_workspace_rename(app, "g-p-1", "N", "t"), gpt);
    runs.emplace_back(run_rename_conversation(app, "c", "N"), gpt);
    runs.emplace_back(list_native_projects(app), gpt);
    runs.emplace_back(rename_claude_conversation(app, "u", "N"), cl);
    runs.emplace_back(run_claude_session_assignment(app, "W", "u", "t", std::nullopt), cl);
    return runs;
  }
  // Returns a reference to the window's own list, in the order the scripts arrived, so it grows as
  // later commands run. The window must already exist.
  const std::vector<std::string>& evaluated(const char* label) {
    return platform.window(label)->evaluated;
  }
  // The app is built from the platform, and members are constructed in declaration order, so the
  // platform has to stay above it.
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  FeaturesState features;
};

TEST_F(Commands, WithoutTheProviderViewEachFailsAndNoneIsCreated) {
  std::vector<std::pair<Status, std::string>> runs;
  // A missing window has its own text, different from the one for a window on the wrong site, and
  // the two providers word it differently.
  runs.emplace_back(run_workspace_assignment(app, "W", "c", "t", std::nullopt),
                    "ChatGPT webview not found");
  runs.emplace_back(assign_conversation_to_project(app, "c", "g-p-1", "t"),
                    "ChatGPT webview not found");
  runs.emplace_back(run_workspace_rename(app, "g-p-1", "N", "t"), "ChatGPT webview not found");
  runs.emplace_back(run_rename_conversation(app, "c", "N"), "ChatGPT webview not found");
  runs.emplace_back(list_native_projects(app), "ChatGPT webview not found");
  runs.emplace_back(rename_claude_conversation(app, "u", "N"), "claude-service not found");
  runs.emplace_back(run_claude_session_assignment(app, "W", "u", "t", std::nullopt),
                    "claude-service not found");
  for (auto& [status, text] : runs) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), text);
  }
  // A command does not open the view it lacks; it only reports it.
  EXPECT_TRUE(platform.window_labels().empty());
  // The Claude view alone does not serve the ChatGPT commands, nor the other way round.
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kClaudeLabel}).ok());
  EXPECT_EQ(run_rename_conversation(app, "c", "N").error(), "ChatGPT webview not found");
  EXPECT_TRUE(evaluated(kClaudeLabel).empty());
}

// A provider window on another site gets no script: the site would receive the conversation id,
// the new title and the project name, and the command would answer ok for nothing done.
TEST_F(Commands, AViewShowingAnotherSiteGetsNoScriptAndEachIsRefused) {
  // In the first pair the host starts with the provider's name but goes on, which a prefix
  // comparison would accept. In the second the Claude name stands only in the path, which a
  // substring search would accept. The check therefore has to compare the host itself.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"https://chatgpt.com.evil.example/c/c-2", "https://claude.ai.evil.example/chat/u-1"},
      {"http://localhost:8000/", "https://evil.example/claude.ai"},
      {"https://claude.ai/chat/u-1", "https://chatgpt.com/c/c-2"},  // each on the other's site
      {"about:blank", "data:text/html,claude.ai"},
      {"", ""},  // nothing loaded yet
  };
  open_views();
  for (const auto& [chatgpt, claude] : pages) {
    SCOPED_TRACE(chatgpt + " / " + claude);
    platform.window(kChatgptLabel)->url = chatgpt;
    platform.window(kClaudeLabel)->url = claude;
    for (auto& [status, text] : run_all()) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), text);
    }
    // The lists are not cleared between rounds, so finding them empty also covers the pages tried
    // before.
    EXPECT_TRUE(evaluated(kChatgptLabel).empty());
    EXPECT_TRUE(evaluated(kClaudeLabel).empty());
  }
}

TEST_F(Commands, EachHandsOneScriptToItsViewWithTheValuesAsLiterals) {
  open_views();
  // The calls alternate between difficult and plain values. The optional last argument is left out
  // in some and given in others, to show both forms in the script.
  ASSERT_TRUE(run_workspace_assignment(app, kNasty, "conv/../1?x", "thread_1", std::nullopt).ok());
  ASSERT_TRUE(run_workspace_assignment(app, "W", "c", "thread_1", std::string("Mine")).ok());
  ASSERT_TRUE(assign_conversation_to_project(app, "c-2", "g-p-9", "thread_1").ok());
  ASSERT_TRUE(run_workspace_rename(app, "g-p-9", kNasty, "thread_1").ok());
  ASSERT_TRUE(run_rename_conversation(app, "c-2", kNasty).ok());
  ASSERT_TRUE(list_native_projects(app).ok());
  ASSERT_TRUE(rename_claude_conversation(app, "u-1", kNasty).ok());
  ASSERT_TRUE(run_claude_session_assignment(app, kNasty, "u-1", "thread_2", std::nullopt).ok());
  ASSERT_TRUE(run_claude_session_assignment(app, "W", "u-1", "thread_2", std::string("p-1")).ok());

  // Scripts are recorded per window in call order, so gpt[0] to gpt[5] are the first six calls
  // above and claude[0] to claude[2] the last three.
  const auto& gpt = evaluated(kChatgptLabel);
  ASSERT_EQ(gpt.size(), 6u);
  EXPECT_TRUE(has(gpt[0], "const threadId = \"thread_1\";"));
  // A missing name becomes the bare word null, not a quoted text, so the script can tell it from a
  // project that is really called "null".
  EXPECT_TRUE(has(gpt[0], "const adoptName = null;"));
  EXPECT_TRUE(has(gpt[0], "const fallbackName = " + kNastyLiteral + ";"));
  // Slashes are escaped too, so conv/../1 arrives as conv\/..\/1 in the source and the page still
  // reads the original text.
  EXPECT_TRUE(has(gpt[0], R"(const conversationId = "conv\/..\/1?x";)"));
  EXPECT_TRUE(has(gpt[1], "const adoptName = \"Mine\";"));
  EXPECT_TRUE(has(gpt[2], "const projectId = \"g-p-9\";"));
  EXPECT_TRUE(has(gpt[3], "const newName = " + kNastyLiteral + ";"));
  EXPECT_TRUE(has(gpt[4], "const newTitle = " + kNastyLiteral + ";"));
  EXPECT_TRUE(has(gpt[5], "[list_native_projects] found "));

  const auto& claude = evaluated(kClaudeLabel);
  ASSERT_EQ(claude.size(), 3u);
  // The Claude scripts take their values as one JSON object, where the ChatGPT scripts use a
  // constant for each. The match includes the closing brace and so fixes the keys and their order.
  EXPECT_TRUE(has(claude[0],
                  R"(const payload = {"remoteThreadId":"u-1","newTitle":)" + kNastyLiteral + "};"));
  EXPECT_TRUE(has(claude[1], R"(const payload = {"workspaceName":)" + kNastyLiteral +
                                 R"(,"conversationId":"u-1","threadId":"thread_2","existingProjectUuid":null};)"));
  EXPECT_TRUE(has(claude[2], R"("existingProjectUuid":"p-1"})"));

  for (const auto* list : {&gpt, &claude}) {
    for (const auto& script : *list) {
      // Even with a closing script tag in the name, none may appear in the source, because the
      // literal writes its angle brackets and slash as escapes.
      EXPECT_EQ(count(script, "</script"), 0u);
      // A placeholder still present would mean that a value was never filled in.
      EXPECT_FALSE(has(script, "__THREAD_ID__") || has(script, "__PAYLOAD__") ||
                   has(script, "__NEW_NAME__") || has(script, "__CONVERSATION_ID__"));
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // The function around the body keeps its constants out of the page's global scope, so a
      // second script can declare the same names.
      EXPECT_EQ(script.rfind("(function () {\n", 0), 0u);
      EXPECT_TRUE(script.ends_with("\n})();\n"));
    }
  }
}

// A view that takes no script: the command answers the platform's own text.
struct RefusingPlatform : FakePlatform {
  // Only the handover fails. Windows and addresses still behave as in the fake platform, so a
  // command passes its earlier checks and gets this far.
  Status eval_script(const std::string&, const std::string&) override {
    return fail("the web view did not accept the script");
  }
};

TEST(ProjectCommands, AScriptTheViewRefusesIsAnsweredWithThePlatformsText) {
  RefusingPlatform platform;
  App app{platform};
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kClaudeLabel}).ok());
  // The addresses must belong to the right sites, or the site check would answer first with its
  // own text. They also show that a page without a conversation is accepted.
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/";
  platform.window(kClaudeLabel)->url = "https://claude.ai/new";
  EXPECT_EQ(run_workspace_assignment(app, "W", "c", "t", std::nullopt).error(),
            "the web view did not accept the script");
  EXPECT_EQ(run_claude_session_assignment(app, "W", "u", "t", std::nullopt).error(),
            "the web view did not accept the script");
}

// Through the command interface, as the workspace page calls them.
struct Dispatch : Commands {
  // The command table is filled before the dispatcher receives it. The handler reads the
  // dispatcher through this at each call, so it has to be set before the first page call.
  void SetUp() override {
    bind_features(bodies, features, windows);
    dispatcher = std::make_unique<Dispatcher>(app, bodies);
    platform.set_call_handler([this](PageCall c) { route_page_call(*dispatcher, std::move(c), {}); });
  }
  // By default the call comes from the workspace window at the app's own address. Success gives
  // the command's value and failure gives its text after "error: ", so one comparison covers both
  // outcomes.
  Json call(const std::string& cmd, Json args, const std::string& window = kWorkspaceLabel,
            const std::string& url = "orvanel://app/index.html") {
    auto a = platform.call(window, cmd, std::move(args), true, url);
    // The answer may come later than the call, so its fields are read only after the wait.
    EXPECT_TRUE(platform.wait_for(a));
    return a->ok ? a->value : Json("error: " + a->value.get<std::string>());
  }
  // Members are destroyed in reverse order, so the table declared here outlives the dispatcher
  // built from it.
  BodyTable bodies;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(Dispatch, ArgumentsAreReadThenTheScriptIsHandedOverAndNullAnswered) {
  // With no view open, this error shows that the arguments were accepted and the command itself
  // ran, even though existingProjectUuid was left out.
  EXPECT_EQ(call("run_claude_session_assignment",
                 {{"workspaceName", "W"}, {"conversationId", "u"}, {"threadId", "t"}}),
            "error: claude-service not found");
  open_views();
  // The views are open now, so a refusal here comes from the arguments: first a number where a
  // text is expected, then a required key that is absent.
  EXPECT_EQ(call("run_workspace_assignment",
                 {{"workspaceName", "W"}, {"conversationId", 7}, {"threadId", "t"}}),
            "error: invalid args `conversationId` for command `run_workspace_assignment`: "
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(call("assign_conversation_to_project", {{"conversationId", "c"}, {"threadId", "t"}}),
            "error: invalid args `gizmoId` for command `assign_conversation_to_project`: "
            "command assign_conversation_to_project missing required key gizmoId");
  // Neither faulty call got as far as handing over a script.
  EXPECT_TRUE(evaluated(kChatgptLabel).empty());

  // An explicit null for the optional name is accepted and ends up as null in the script, which is
  // checked below.
  Json adopt = {{"workspaceName", "W"}, {"conversationId", "c"}, {"threadId", "t"},
                {"adoptProjectName", nullptr}};
  // Compares with a JSON null, so an error text would fail the test as well.
  EXPECT_EQ(call("run_workspace_assignment", adopt), nullptr);
  EXPECT_EQ(call("list_native_projects", nullptr), nullptr);
  EXPECT_EQ(call("run_claude_session_assignment",
                 {{"workspaceName", "W"}, {"conversationId", "u"}, {"threadId", "t"},
                  {"existingProjectUuid", "p-1"}}),
            nullptr);
  EXPECT_EQ(call("rename_claude_conversation", {{"remoteThreadId", "u"}, {"newTitle", "N"}}),
            nullptr);
  // The workspace assignment and the project listing make two scripts. On the Claude side the
  // assignment comes first, so index 1 is the rename.
  ASSERT_EQ(evaluated(kChatgptLabel).size(), 2u);
  EXPECT_TRUE(has(evaluated(kChatgptLabel)[0], "const adoptName = null;"));
  ASSERT_EQ(evaluated(kClaudeLabel).size(), 2u);
  EXPECT_TRUE(has(evaluated(kClaudeLabel)[1], "[claude-rename] "));
  EXPECT_TRUE(platform.emitted().empty());

  // The provider pages themselves may not start these.
  EXPECT_EQ(call("rename_claude_conversation", {{"remoteThreadId", "u"}, {"newTitle", "N"}},
                 kClaudeLabel, "https://claude.ai/chat/u"),
            "error: Command rename_claude_conversation not allowed by ACL");
  // The window is open and on the right site, so the call was refused because of where it came
  // from, and the count stays at two.
  EXPECT_EQ(evaluated(kClaudeLabel).size(), 2u);
}

}  // namespace

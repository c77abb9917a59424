/*
 * Drives the bound feature commands as a web page would: the fake platform passes a call to the
 * page-call router, the dispatcher finds its body in the table, and the test looks at the answer,
 * the store and the emitted events. The window label and address sent with a call decide whose
 * page it comes from. The tests cover the set of bound names, the checks on arguments, and which
 * window may write to which thread.
 */
#include "features/bind_features.hpp"

#include "commands/dispatcher.hpp"
#include "features/tests/store_fixture.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

const char* kAppUrl = "orvanel://app/index.html";
const char* kChatgptUrl = "https://chatgpt.com/c/abc";
const char* kClaudeUrl = "https://claude.ai/chat/xyz";

// The table is filled before the dispatcher is built over it, and the platform's call handler
// reaches the dispatcher through the fixture, so no call may be made before SetUp ends or after
// TearDown.
struct Bodies : StoreTest {
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    bind_features(bodies, features, windows);
    dispatcher = std::make_unique<Dispatcher>(app, bodies);
    platform.set_call_handler([this](PageCall c) { route_page_call(*dispatcher, std::move(c), {}); });
  }
  // The dispatcher is built over app and bodies, so it goes before any member is destroyed.
  void TearDown() override { dispatcher.reset(); }

  // The answer's value, or "error: " and its text.
  Json call(const std::string& cmd, Json args, const std::string& window = kWorkspaceLabel,
            const std::string& url = kAppUrl) {
    // The answer may come later than the call, so the helper waits for it before reading the
    // value. A refusal's value has to be a string, as get would throw on another type.
    auto a = platform.call(window, cmd, std::move(args), true, url);
    EXPECT_TRUE(platform.wait_for(a));
    return a->ok ? a->value : Json("error: " + a->value.get<std::string>());
  }

  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  FeaturesState features;
  BodyTable bodies;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Checks both directions: each listed name has a body and a command entry, and the equal sizes
// make a bound name that is absent from this list fail too. A new command must therefore be added
// here.
TEST_F(Bodies, EveryCommandOfTheSectionIsBound) {
  const char* names[] = {
      "add_memory", "update_memory", "delete_memory", "list_memories",
      "save_thread_memories_as_collection", "list_collection_memories", "list_memory_collections",
      "dismiss_memory_suggestion", "list_memory_suggestion_dismissals", "get_workspace_id",
      "get_workspace_name", "set_workspace_id", "set_workspace_name", "set_workspace_origin",
      "workspace_assignment_done", "get_summary", "upsert_summary", "get_summarizer_thread_id",
      "set_summarizer_thread_id", "reset_thread_for_new_session", "set_session_transition_active",
      "run_workspace_assignment", "assign_conversation_to_project", "run_workspace_rename",
      "run_rename_conversation", "list_native_projects", "rename_claude_conversation",
      "run_claude_session_assignment", "save_artifact_file", "read_dropped_file",
      "download_chatgpt_sandbox_file", "store_sandbox_download_result"};
  for (const char* n : names) {
    EXPECT_EQ(bodies.count(n), 1u) << n;
    EXPECT_NE(find_command(n), nullptr) << n;
  }
  EXPECT_EQ(bodies.size(), std::size(names));
}

// The refused fraction must store nothing, which the single row counted after the second call
// shows. A null label reads as no label, while 2.0 is refused for an integer although its value is
// whole.
TEST_F(Bodies, ArgumentsAreReadBeforeTheBodyRuns) {
  add_thread("t", "chatgpt", "conv-t");
  Json base = {{"threadId", "t"}, {"category", "notes"}, {"content", "c"}};
  Json fraction = base;
  fraction["sourceMs"] = 1700000000123.5;
  EXPECT_EQ(call("add_memory", fraction),
            "error: invalid args `sourceMs` for command `add_memory`: invalid type: floating point "
            "`1700000000123.5`, expected i64");
  Json whole = base;
  whole["sourceMs"] = 1700000000124;
  whole["label"] = nullptr;
  Json added = call("add_memory", whole);
  ASSERT_TRUE(added.is_object()) << added;
  EXPECT_TRUE(added["label"].is_null());
  EXPECT_EQ(added["source_ms"], 1700000000124);
  EXPECT_EQ(call("list_memories", {{"threadId", "t"}}).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(call("upsert_summary", {{"threadId", "t"}, {"summaryType", "x"}, {"content", "c"},
                                    {"coversUpToTurn", 2.0}}),
            "error: invalid args `coversUpToTurn` for command `upsert_summary`: invalid type: "
            "floating point `2.0`, expected i64");
  // The answer is the number of copies, 1 for the one memory added above, and the name is listed
  // without its blanks.
  EXPECT_EQ(call("save_thread_memories_as_collection", {{"threadId", "t"}, {"name", " S "}}), 1);
  EXPECT_EQ(call("list_memory_collections", nullptr)[0]["name"], "S");
}

// Thread "cl" belongs to Claude, so the same arguments are refused from the ChatGPT window and
// accepted from Claude's. The refusals must also emit no event; the accepted assignment emits
// exactly one.
TEST_F(Bodies, ProviderPagesWriteOnlyTheirOwnServicesThreads) {
  add_thread("gpt", "chatgpt", "conv-1");
  add_thread("cl", "claude", "uuid-1");
  Json to_claude = {{"threadId", "cl"}, {"workspaceId", "g-p-1"}};
  EXPECT_EQ(call("set_workspace_id", to_claude, kChatgptLabel, kChatgptUrl),
            "error: set_workspace_id refused: the calling window is not the claude window");
  EXPECT_EQ(call("workspace_assignment_done",
                 {{"threadId", "cl"}, {"workspaceId", "g-p-1"}, {"success", true}}, kChatgptLabel,
                 kChatgptUrl),
            "error: workspace_assignment_done refused: the calling window is not the claude window");
  EXPECT_TRUE(platform.emitted().empty());
  EXPECT_EQ(call("set_workspace_id", to_claude, kClaudeLabel, kClaudeUrl), nullptr);
  EXPECT_EQ(call("workspace_assignment_done",
                 {{"threadId", "cl"}, {"workspaceId", "g-p-1"}, {"success", true}}, kClaudeLabel,
                 kClaudeUrl),
            nullptr);
  EXPECT_EQ(platform.emitted().size(), 1u);
  EXPECT_EQ(call("get_workspace_id", {{"threadId", "cl"}}), "g-p-1");
  // Front-end commands stay the workspace window's.
  EXPECT_EQ(call("get_workspace_id", {{"threadId", "cl"}}, kClaudeLabel, kClaudeUrl),
            "error: Command get_workspace_id not allowed by ACL");
}

}  // namespace

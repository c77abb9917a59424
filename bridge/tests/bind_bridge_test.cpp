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

  // A call of the workspace page (or of another window), through the page-call reader and the
  // dispatcher.
  std::pair<bool, Json> call(const std::string& name, Json args, const std::string& label = kWorkspaceLabel,
                             const std::string& url = "orvanel://app/index.html") {
    platform.set_call_handler([this](PageCall c) { route_page_call(dispatcher, std::move(c), {}); });
    auto answer = platform.call(label, name, std::move(args), true, url);
    if (!platform.wait_for(answer)) return {false, Json("no answer")};
    return {answer->ok, answer->value};
  }
};

TEST_F(Commands, AppendProviderUserTurnAnswersTheTurnRecord) {
  store.thread("t1");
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

// The page's node id is the provider's name for its message. One equal to a stored turn's id (a
// Claude turn keyed by its node id, as an earlier version stored replies, or the send's own
// question) never becomes the reply's key: the reply is stored under an id of its own.
TEST_F(Commands, AReplyWhoseNodeIdIsAStoredTurnIdIsStoredUnderItsOwnId) {
  store.thread("t1", "chatgpt", "conv-1");
  store.thread("c1", "claude", "cl-1");
  store.turn({.id = "msg-shared", .thread_id = "c1", .role = "assistant", .sync_state = "provider_confirmed",
              .raw = R"({"text":"Claude's reply"})"});
  store.turn({.id = "msg-later", .thread_id = "c1", .role = "assistant", .sync_state = "provider_confirmed",
              .raw = R"({"text":"Claude's later reply"})"});
  store.turn({.id = "turn_question", .raw = R"({"text":"Which tram?"})"});
  // Each send names a message of its own: one another send's reply holds is refused.
  struct Case {
    const char* attempt;
    const char* node;
    bool streamed_first;
  } cases[] = {{"a-claude-id", "msg-shared", false}, {"a-question-id", "turn_question", false},
               {"a-streamed", "msg-later", true}};
  const std::string chatgpt_page = "https://chatgpt.com/c/conv-1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    store.attempt(c.attempt, "accepted", "turn_question");
    Json reply = {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", c.attempt},
                  {"assistantText", std::string("Take the 8. ") + c.attempt}};
    if (c.streamed_first) {
      Json streamed = reply;
      streamed["isFinal"] = true;
      auto [ok, turn] = call("stream_provider_bridge_turn", streamed, kChatgptLabel, chatgpt_page);
      ASSERT_TRUE(ok) << turn.dump();
    }
    reply["sourceNodeId"] = c.node;
    auto [ok, turn] = call("finish_provider_bridge_turn", reply, kChatgptLabel, chatgpt_page);
    ASSERT_TRUE(ok) << turn.dump();
    EXPECT_NE(turn["id"], c.node);
    EXPECT_EQ(store.one("SELECT id || ' ' || provider_node_id FROM turns WHERE attempt_id = '" +
                        std::string(c.attempt) + "'"),
              turn["id"].get<std::string>() + " " + c.node);
    EXPECT_EQ(store.status(c.attempt), "local_final_pending_confirmation");
  }
  // The turns whose ids the pages named are as they were.
  EXPECT_EQ(store.one("SELECT thread_id || ' ' || content_raw_json FROM turns WHERE id = 'msg-shared'"),
            R"(c1 {"text":"Claude's reply"})");
  EXPECT_EQ(store.one("SELECT role || ' ' || content_raw_json FROM turns WHERE id = 'turn_question'"),
            R"(user {"text":"Which tram?"})");
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM turns WHERE thread_id = 't1' AND role = 'assistant'"), "3");
}

// A New Chat is bound to its conversation as soon as the send names it (the Claude page in its
// click note, the ChatGPT page in its first stream report), so a kill before the finish leaves
// a thread its next sync imports. Only a local thread still on its placeholder is bound: never
// one bound already, nor to a conversation another thread of the service holds; the note or
// the reply is stored either way.
TEST_F(Commands, TheSendNamingItsConversationBindsANewChatOnly) {
  struct Case {
    const char* name;
    const char* command;  // note_provider_send_click or stream_provider_bridge_turn
    const char* remote;   // the thread's remote id, before
    const char* origin;
    bool held_elsewhere;  // another thread of the service holds conv-new
    const char* status;   // the attempt's, before
    const char* bound;    // the thread's remote id, after
    bool answered;        // a click note's answer
  };
  const Case cases[] = {
      {"click note, new chat", "note_provider_send_click", "local-x", "local", false, "sending", "conv-new", true},
      {"click note, bound already", "note_provider_send_click", "conv-old", "local", false, "sending", "conv-old",
       true},
      {"click note, held by another thread", "note_provider_send_click", "local-x", "local", true, "sending",
       "local-x", true},
      {"click note, imported thread", "note_provider_send_click", "local-x", "imported", false, "sending",
       "local-x", true},
      {"click note of a stopped send", "note_provider_send_click", "local-x", "local", false, "stopped", "local-x",
       false},
      {"stream, new chat", "stream_provider_bridge_turn", "local-x", "local", false, "accepted", "conv-new", true},
      {"stream, held by another thread", "stream_provider_bridge_turn", "local-x", "local", true, "accepted",
       "local-x", true},
  };
  for (const Case& c : cases) {
    for (const char* service : {"chatgpt", "claude"}) {
      SCOPED_TRACE(std::string(service) + ": " + c.name);
      ASSERT_TRUE(store.db.run("DELETE FROM threads").ok());
      ASSERT_TRUE(store.db.run("DELETE FROM send_attempts").ok());
      store.thread("t1", service, c.remote, c.origin);
      if (c.held_elsewhere) store.thread("t2", service, "conv-new");
      store.attempt("a1", c.status, std::nullopt, service, "t1");
      Json args = {{"threadId", "t1"}, {"service", service}, {"attemptId", "a1"}, {"remoteThreadId", "conv-new"}};
      if (std::string(c.command) == "stream_provider_bridge_turn") args["assistantText"] = "Take the 28.";
      const bool chatgpt = std::string(service) == "chatgpt";
      auto [ok, answer] = call(c.command, args, chatgpt ? kChatgptLabel : kClaudeLabel,
                               chatgpt ? "https://chatgpt.com/" : "https://claude.ai/new");
      ASSERT_TRUE(ok) << answer.dump();
      if (std::string(c.command) == "note_provider_send_click") EXPECT_EQ(answer, Json(c.answered));
      EXPECT_EQ(store.one("SELECT remote_thread_id FROM threads WHERE id = 't1'"), c.bound);
      if (c.held_elsewhere) EXPECT_EQ(store.one("SELECT remote_thread_id FROM threads WHERE id = 't2'"), "conv-new");
    }
  }
}

// A Stop and what comes right after it, dispatched back to back as the main loop hands them
// over: the page's note of its click for the stopped send, then an edit of the user's message.
// The Stop has ended the send in the store and given the page its cancel before either runs, so
// the click counts for nothing and the cancel never lands on the edit's new reply.
TEST_F(Commands, AStopHasReachedStoreAndPageBeforeTheNextCallRuns) {
  store.thread("t1");
  store.attempt("a", "sending");
  const std::string chatgpt_page = "https://chatgpt.com/c/conv-1";
  WindowOptions o;
  o.label = kChatgptLabel;
  o.url = chatgpt_page;
  ASSERT_TRUE(platform.create_window(o).ok());
  platform.set_call_handler([this](PageCall c) { route_page_call(dispatcher, std::move(c), {}); });
  const std::string workspace = "orvanel://app/index.html";

  auto stop = platform.call(kWorkspaceLabel, "stop_provider_generation",
                            {{"service", "chatgpt"}, {"attemptId", "a"}}, true, workspace);
  auto click = platform.call(kChatgptLabel, "note_provider_send_click",
                             {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a"}}, true,
                             chatgpt_page);
  auto edit = platform.call(kWorkspaceLabel, "edit_message_via_provider",
                            {{"threadId", "t1"}, {"remoteThreadId", "conv-1"}, {"oldText", "Which tram?"},
                             {"newText", "Which bus?"}},
                            true, workspace);
  ASSERT_TRUE(platform.wait_for(stop));
  ASSERT_TRUE(platform.wait_for(click));
  ASSERT_TRUE(platform.wait_for(edit));
  EXPECT_TRUE(stop->ok) << stop->value.dump();
  EXPECT_EQ(stop->value, Json(false));
  ASSERT_TRUE(click->ok) << click->value.dump();
  EXPECT_EQ(click->value, Json(false));
  EXPECT_EQ(store.status("a"), "stopped");
  ASSERT_TRUE(edit->ok) << edit->value.dump();
  const auto& evaluated = platform.window(kChatgptLabel)->evaluated;
  ASSERT_EQ(evaluated.size(), 2u);
  EXPECT_NE(evaluated[0].find("__orvanelCanceledBridgeAttempts"), std::string::npos);
  EXPECT_EQ(evaluated[1].find("__orvanelCanceledBridgeAttempts"), std::string::npos);
}

}  // namespace

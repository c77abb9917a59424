#include "bridge/bind_bridge.hpp"

#include <gtest/gtest.h>

#include "bridge/attempts.hpp"
#include "bridge/reply.hpp"
#include "bridge/send.hpp"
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
// a thread its next sync imports. Only a local thread still on its placeholder is bound. A
// conversation that cannot be the send's (another thread of the service holds it, or the
// thread is bound to another one already) is refused with its text, and nothing is stored:
// no click noted, no binding.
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
    bool refused = false;  // the conversation cannot be the send's
  };
  const Case cases[] = {
      {"click note, new chat", "note_provider_send_click", "local-x", "local", false, "sending", "conv-new", true},
      {"click note, bound already", "note_provider_send_click", "conv-old", "local", false, "sending", "conv-old",
       false, true},
      {"click note, held by another thread", "note_provider_send_click", "local-x", "local", true, "sending",
       "local-x", false, true},
      {"click note, imported thread", "note_provider_send_click", "local-x", "imported", false, "sending",
       "local-x", true},
      {"click note of a stopped send", "note_provider_send_click", "local-x", "local", false, "stopped", "local-x",
       false},
      {"stream, new chat", "stream_provider_bridge_turn", "local-x", "local", false, "accepted", "conv-new", true},
      {"stream, held by another thread", "stream_provider_bridge_turn", "local-x", "local", true, "accepted",
       "local-x", false, true},
  };
  for (const Case& c : cases) {
    for (const char* service : {"chatgpt", "claude"}) {
      SCOPED_TRACE(std::string(service) + ": " + c.name);
      ASSERT_TRUE(store.db.run("DELETE FROM threads").ok());
      ASSERT_TRUE(store.db.run("DELETE FROM send_attempts").ok());
      store.thread("t1", service, c.remote, c.origin);
      if (c.held_elsewhere) store.thread("t2", service, "conv-new");
      store.attempt("a1", c.status, std::nullopt, service, "t1");
      // A New Chat's send starts with no conversation of its own.
      ASSERT_TRUE(store.db.run("UPDATE send_attempts SET remote_thread_id = NULL").ok());
      Json args = {{"threadId", "t1"}, {"service", service}, {"attemptId", "a1"}, {"remoteThreadId", "conv-new"}};
      if (std::string(c.command) == "stream_provider_bridge_turn") args["assistantText"] = "Take the 28.";
      const bool chatgpt = std::string(service) == "chatgpt";
      auto [ok, answer] = call(c.command, args, chatgpt ? kChatgptLabel : kClaudeLabel,
                               chatgpt ? "https://chatgpt.com/" : "https://claude.ai/new");
      if (c.refused) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(answer, Json(kNotTheSendsConversationText));
        EXPECT_EQ(store.attempt_field("a1", "COALESCE(clicked_at, 'none')"), "none");
      } else {
        ASSERT_TRUE(ok) << answer.dump();
      }
      if (!c.refused && std::string(c.command) == "note_provider_send_click") EXPECT_EQ(answer, Json(c.answered));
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

// Reports and sends that cannot be this send's: each is refused with a text saying so, and the
// store is as it was, turns, attempts and threads alike.
TEST_F(Commands, WhatCannotBeTheSendsIsRefusedAndChangesNothingStored) {
  store.thread("t1", "chatgpt", "conv-1");
  store.thread("t2", "chatgpt", "conv-2");
  store.turn({.id = "u0", .sync_state = "provider_confirmed", .attempt_id = "a0", .raw = R"({"text":"Which tram?"})"});
  store.turn({.id = "r0", .role = "assistant", .sync_state = "provider_confirmed", .attempt_id = "a0",
              .raw = R"({"text":"Take the 8."})"});
  ASSERT_TRUE(store.db.run("UPDATE turns SET provider_node_id = 'm-theirs' WHERE id = 'r0'").ok());
  store.turn({.id = "u1", .attempt_id = "a1", .created_at = 200, .raw = R"({"text":"And back?"})"});
  store.turn({.id = "u-other", .thread_id = "t2", .attempt_id = "a2", .raw = R"({"text":"Elsewhere"})"});
  store.turn({.id = "u-replaced", .sync_state = "retry_superseded", .attempt_id = "a3", .created_at = 150,
              .raw = R"({"text":"And back?"})"});
  store.attempt("a0", "confirmed", "u0");
  store.attempt("a1", "accepted", "u1");
  ASSERT_TRUE(store.db.run("UPDATE send_attempts SET clicked_at = 4 WHERE id = 'a1'").ok());
  const std::string page = "https://chatgpt.com/c/conv-1";
  const Json reply = {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"}, {"assistantText", "Take the 9."}};
  const Json send = {{"threadId", "t1"}, {"service", "chatgpt"}, {"message", "And back?"}, {"attemptId", "a1"}};
  auto with = [](Json base, const Json& more) {
    for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
    return base;
  };
  struct Case {
    const char* name;
    const char* command;
    Json args;
    bool from_page;
    std::string error;
  };
  const Case cases[] = {
      {"finish naming another send's reply", "finish_provider_bridge_turn", with(reply, {{"sourceNodeId", "m-theirs"}}),
       true, kReplyOfAnotherSendText},
      {"partial from another conversation", "stream_provider_bridge_turn", with(reply, {{"remoteThreadId", "conv-2"}}),
       true, kNotTheSendsConversationText},
      {"final stream from another conversation", "stream_provider_bridge_turn",
       with(reply, {{"remoteThreadId", "conv-2"}, {"isFinal", true}}), true, kNotTheSendsConversationText},
      {"finish from another conversation", "finish_provider_bridge_turn", with(reply, {{"remoteThreadId", "conv-2"}}),
       true, kNotTheSendsConversationText},
      {"finish from a conversation no thread holds", "finish_provider_bridge_turn",
       with(reply, {{"remoteThreadId", "conv-9"}}), true, kNotTheSendsConversationText},
      {"click note on another conversation", "note_provider_send_click",
       {{"threadId", "t1"}, {"service", "chatgpt"}, {"attemptId", "a1"}, {"remoteThreadId", "conv-2"}, {"messageId", "m-x"}},
       true, kNotTheSendsConversationText},
      {"report naming another thread's send", "provider_bridge_status",
       {{"threadId", "t2"}, {"service", "chatgpt"}, {"attemptId", "a1"}, {"status", "failed"}, {"message", "x"}}, true,
       "this page cannot report for that send"},
      {"send of another thread's turn", "send_message_via_provider", with(send, {{"localUserTurnId", "u-other"}}),
       false, kNotTheSendsTurn},
      {"send of a turn a retry replaced", "send_message_via_provider",
       with(send, {{"localUserTurnId", "u-replaced"}, {"attemptId", "a3"}}), false, kNotTheSendsTurn},
      {"send of the reply's id", "send_message_via_provider", with(send, {{"localUserTurnId", "r0"}}), false,
       kNotTheSendsTurn},
  };
  const std::string snapshot =
      "SELECT (SELECT json_group_array(json_array(id, thread_id, role, content_raw_json, sync_state, attempt_id, "
      "provider_node_id, created_at)) FROM turns) || (SELECT json_group_array(json_array(id, thread_id, status, "
      "remote_thread_id, clicked_at, updated_at, last_error, sent_message_id, local_assistant_turn_id)) FROM "
      "send_attempts) || (SELECT json_group_array(json_array(id, remote_thread_id, last_updated, title)) FROM threads)";
  const std::string before = store.one(snapshot);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, answer] = c.from_page ? call(c.command, c.args, kChatgptLabel, page) : call(c.command, c.args);
    EXPECT_FALSE(ok) << answer.dump();
    EXPECT_EQ(answer, Json(c.error));
    EXPECT_EQ(store.one(snapshot), before);
  }
}

}  // namespace

/*
 * Drives message edits against fake provider windows and a real store, and checks the script each
 * page is given, the stored attempts and the approved branch switches. An edit takes one of two
 * roads. The ChatGPT road approves a branch switch for the thread and runs a script, or keeps the
 * edit pending while the window navigates to the right conversation. The Claude road records a
 * send attempt, runs the bridge script and starts a watchdog. Refusals are checked by their error
 * text and by the absence of side effects. The last tests cover accepting a branch and the pages'
 * reports.
 */
#include "bridge/edit.hpp"

#include <gtest/gtest.h>

#include "bridge/bind_bridge.hpp"
#include "bridge/send.hpp"
#include "bridge/tests/provider_pages_fixture.hpp"
#include "commands/dispatcher.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Replaces the clock and the watchdog starter: time stands still at 1765843200123, which makes
// attempt ids predictable, and a started watchdog only leaves its attempt id in the list.
struct Edit : ProviderPages {
  std::vector<std::string> watchdogs;
  EditEnv env{[] { return Result<std::int64_t>(1765843200123); },
              [this](App&, std::string id) { watchdogs.push_back(std::move(id)); }};

  bool approved(const std::string& thread_id) {
    return bridge.branch_switches.thread_ids.count(thread_id) != 0;
  }
  // Names the message by node id and leaves its position unset; tests change single fields from
  // here.
  EditRequest request(std::optional<std::string> service) {
    return EditRequest{"t1", std::move(service), "conv-1", std::string("node-7"), "old words",
                       "new words"};
  }
  std::string attempt_count() { return store.one("SELECT COUNT(*) FROM send_attempts"); }
};

// The service is compared exactly: a missing one and "Claude" with a capital both go to ChatGPT,
// even with a Claude window open.
TEST_F(Edit, EveryServiceButExactlyClaudeTakesTheChatgptRoad) {
  open(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  open(kClaudeLabel);
  store.thread("t1", "chatgpt", "conv-1");
  for (std::optional<std::string> service :
       {std::optional<std::string>(), std::optional<std::string>("chatgpt"),
        std::optional<std::string>("Claude")}) {
    ASSERT_TRUE(edit_message_via_provider(app, bridge, request(service), env).ok());
  }
  EXPECT_EQ(evaluated(kChatgptLabel).size(), 3u);
  EXPECT_TRUE(evaluated(kClaudeLabel).empty());
  // One approval however often the thread is edited; no attempt, no watchdog.
  EXPECT_EQ(bridge.branch_switches.thread_ids, std::set<std::string>{"t1"});
  EXPECT_EQ(attempt_count(), "0");
  EXPECT_TRUE(watchdogs.empty());

  const auto& script = evaluated(kChatgptLabel)[0];
  // The position is null because the request names a node and gives no place.
  for (const char* literal : {R"(const threadId = "t1";)", R"(const oldText = "old words";)",
                              R"(const newText = "new words";)", R"(const nodeId = "node-7";)",
                              R"(const conversationId = "conv-1";)", "const position = null;"}) {
    EXPECT_NE(script.find(literal), std::string::npos) << literal;
  }
}

// The edit runs only in its thread's conversation: refused when the thread has none, or the
// request names another than the stored one; nothing approved, nothing run.
TEST_F(Edit, ChatgptRoadRefusesAnEditWithoutItsThreadsConversation) {
  auto r = request(std::string("chatgpt"));
  // No thread is stored yet either, so this also shows that the missing window is reported before
  // the missing thread.
  EXPECT_EQ(edit_message_via_provider(app, bridge, r, env).error(), kEditNoChatgptWindow);
  open(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  store.thread("t1", "chatgpt", "conv-1");
  store.thread("t2", "chatgpt", "local-9", "local");
  struct Case { const char* thread; const char* remote; const char* error; };
  // A "local-" or blank id in the request counts as not synced. A real id must equal the stored
  // one, so "conv-1" is refused for t2, which still has its placeholder "local-9".
  for (const Case& c : {Case{"t1", "local-abc", kEditChatgptNotSynced}, Case{"t1", "  ", kEditChatgptNotSynced},
                        Case{"t1", "conv-2", kEditOtherConversation}, Case{"t2", "conv-1", kEditOtherConversation},
                        Case{"gone", "conv-1", kEditNoThread}}) {
    r.thread_id = c.thread;
    r.remote_thread_id = c.remote;
    EXPECT_EQ(edit_message_via_provider(app, bridge, r, env).error(), c.error) << c.thread << " " << c.remote;
  }
  // The request is valid again below, so only the page's address can cause the refusal.
  platform.window(kChatgptLabel)->url = "https://accounts.example/login";
  r.thread_id = "t1";
  r.remote_thread_id = "conv-1";
  EXPECT_EQ(edit_message_via_provider(app, bridge, r, env).error(), kEditChatgptOffPage);
  EXPECT_TRUE(bridge.branch_switches.thread_ids.empty());
  EXPECT_TRUE(evaluated(kChatgptLabel).empty());
  // A window off the provider's pages is not navigated back for an edit.
  EXPECT_TRUE(platform.window(kChatgptLabel)->navigations.empty());

  // Without a provider id the page finds the message by its place, passed on as given.
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/conv-1";
  r.message_node_id.reset();
  r.message_position = 2;
  ASSERT_TRUE(edit_message_via_provider(app, bridge, r, env).ok());
  EXPECT_NE(evaluated(kChatgptLabel)[0].find("const nodeId = null;"), std::string::npos);
  EXPECT_NE(evaluated(kChatgptLabel)[0].find("const position = 2;"), std::string::npos);
}

// A page that shows another thread's conversation is taken to this one's first, as a send is;
// the edit waits for that page's load, and a page of another conversation gets a script that
// refuses there.
TEST_F(Edit, ChatgptEditOnAnotherConversationIsHandedOffThroughNavigation) {
  open(kChatgptLabel, "https://chatgpt.com/c/conv-a");
  store.thread("t1", "chatgpt", "conv-1");
  ASSERT_TRUE(edit_message_via_provider(app, bridge, request(std::nullopt), env).ok());
  EXPECT_TRUE(evaluated(kChatgptLabel).empty()) << "nothing runs in conversation A";
  EXPECT_EQ(platform.window(kChatgptLabel)->navigations, std::vector<std::string>{"https://chatgpt.com/c/conv-1"});
  EXPECT_TRUE(approved("t1"));

  // The same instant as the fixture's clock, so the times passed below are ages of the pending
  // edit: now + 1000 is one second old.
  const std::int64_t now = 1765843200123;
  EXPECT_FALSE(take_pending_edit(bridge, app.hosts, "https://chatgpt.com/", now + 1000)) << "home: still waiting";
  EXPECT_FALSE(take_pending_edit(bridge, app.hosts, "https://accounts.example/c/conv-1", now + 1000));
  // Draws on the same pending edit as take_pending_edit, which is why the call after it finds
  // nothing left.
  auto script = take_pending_bridge_handoff(bridge, app.hosts, "https://chatgpt.com/c/conv-1");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find(R"(const conversationId = "conv-1";)"), std::string::npos);
  EXPECT_NE(script->find(R"(const newText = "new words";)"), std::string::npos);
  EXPECT_FALSE(take_pending_edit(bridge, app.hosts, "https://chatgpt.com/c/conv-1", now + 2000)) << "taken once";

  // Another conversation loaded instead: its page is handed the script, which refuses there.
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/conv-a";
  // The earlier edit was taken, so each of these steps queues a new one, starting from a window on
  // conversation A.
  ASSERT_TRUE(edit_message_via_provider(app, bridge, request(std::nullopt), env).ok());
  EXPECT_TRUE(take_pending_edit(bridge, app.hosts, "https://chatgpt.com/c/conv-b", now + 1000));
  // One that waited past its time goes to the next page of the provider, whatever it shows.
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/conv-a";
  ASSERT_TRUE(edit_message_via_provider(app, bridge, request(std::nullopt), env).ok());
  // The home page got nothing at one second; one millisecond past the lifetime it gets the script.
  EXPECT_TRUE(take_pending_edit(bridge, app.hosts, "https://chatgpt.com/", now + kPendingEditLifetimeMs + 1));

  // A refused navigation keeps nothing and says why.
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/conv-a";
  platform.fail_op(kChatgptLabel, "navigate", "navigation refused");
  EXPECT_EQ(edit_message_via_provider(app, bridge, request(std::nullopt), env).error(),
            std::string(kEditOpenFailed) + "navigation refused");
  // A leftover here would be handed to a later page load although the user was told the edit
  // failed.
  EXPECT_FALSE(bridge.pending_edit);
}

// The attempt id is "edit_attempt_" followed by the clock's milliseconds, and the same id must
// reach the store, the watchdog and the script so that the page's reports find their row.
TEST_F(Edit, ClaudeRoadRecordsAnEditAttemptAndStartsItsWatchdog) {
  open(kClaudeLabel);
  store.thread("t1", "claude", "conv-1");
  auto r = request(std::string("claude"));
  ASSERT_TRUE(edit_message_via_provider(app, bridge, r, env).ok());
  const std::string id = "edit_attempt_1765843200123";
  EXPECT_EQ(store.status(id), "sending");
  EXPECT_EQ(store.attempt_field(id, "thread_id"), "t1");
  EXPECT_EQ(store.attempt_field(id, "service"), "claude");
  EXPECT_EQ(store.attempt_field(id, "remote_thread_id"), "conv-1");
  // The edit's attempt is tied to no stored user turn.
  EXPECT_EQ(store.attempt_field(id, "local_user_turn_id"), "<null>");
  EXPECT_EQ(watchdogs, std::vector<std::string>{id});
  // Only the ChatGPT road approves a branch switch.
  EXPECT_FALSE(approved("t1"));

  ASSERT_EQ(evaluated(kClaudeLabel).size(), 1u);
  const auto& script = evaluated(kClaudeLabel)[0];
  EXPECT_NE(script.find(R"("attemptId":"edit_attempt_1765843200123")"), std::string::npos);
  EXPECT_NE(script.find(R"("editNodeId":"node-7")"), std::string::npos);
  EXPECT_NE(script.find(R"("message":"new words")"), std::string::npos);
  EXPECT_NE(script.find(R"("startNewChat":false)"), std::string::npos);
  // The node id alone names the message to the script, so the old text is not sent along.
  EXPECT_EQ(script.find("old words"), std::string::npos);
}

// While a send is on its way in the provider's page, of this thread or another, an edit would
// run a second script there: refused on both roads, nothing approved or recorded. A send long
// gone quiet, or one of the other provider, does not block.
TEST_F(Edit, RefusedWhileASendIsOnItsWayInThatProvidersPage) {
  open(kChatgptLabel, "https://chatgpt.com/c/conv-1");
  open(kClaudeLabel);
  store.thread("t1", "chatgpt", "conv-1");
  const std::int64_t now = 1765843200123;
  for (const char* thread : {"t1", "t2"}) {
    for (const char* status : {"sending", "accepted", "streaming"}) {
      SCOPED_TRACE(std::string(thread) + " " + status);
      // Clears the previous round, so the count of 2 below is exactly the two rows written next.
      store.exec("DELETE FROM send_attempts");
      // Last updated one second before the edit, well inside the window in which a send blocks.
      store.attempt("live", status, std::nullopt, "chatgpt", thread, std::nullopt, now - 1000);
      store.attempt("live-claude", status, std::nullopt, "claude", thread, std::nullopt, now - 1000);
      EXPECT_EQ(edit_message_via_provider(app, bridge, request(std::nullopt), env).error(), kEditDuringSend);
      EXPECT_EQ(edit_message_via_provider(app, bridge, request(std::string("claude")), env).error(), kEditDuringSend);
      EXPECT_FALSE(approved("t1"));
      // Still the two seeded rows: the refused Claude edit recorded no attempt of its own.
      EXPECT_EQ(attempt_count(), "2");
    }
  }
  EXPECT_TRUE(evaluated(kChatgptLabel).empty());
  EXPECT_TRUE(evaluated(kClaudeLabel).empty());

  store.exec("DELETE FROM send_attempts");
  // One millisecond older than the window, so this send no longer blocks although its status is
  // still "sending".
  store.attempt("quiet", "sending", std::nullopt, "chatgpt", "t1", std::nullopt, now - kEditSendWindowMs - 1);
  // This one is fresh but its status is past streaming, so age alone does not block an edit.
  store.attempt("ended", "local_final_pending_confirmation", std::nullopt, "chatgpt", "t2", std::nullopt, now);
  store.attempt("claude-page", "streaming", std::nullopt, "claude", "t2", std::nullopt, now);
  EXPECT_TRUE(edit_message_via_provider(app, bridge, request(std::nullopt), env).ok());
}

// Each refusal must come before the attempt is recorded, so the count stays 0 and no watchdog
// starts.
TEST_F(Edit, ClaudeRoadRefusals) {
  auto r = request(std::string("claude"));
  EXPECT_EQ(edit_message_via_provider(app, bridge, r, env).error(), kEditNoClaudeWindow);
  open(kClaudeLabel);
  for (const char* remote : {"local-123", "  ", ""}) {
    r.remote_thread_id = remote;
    EXPECT_EQ(edit_message_via_provider(app, bridge, r, env).error(), kEditClaudeNotSynced) << remote;
  }
  EXPECT_EQ(attempt_count(), "0");
  EXPECT_TRUE(evaluated(kClaudeLabel).empty());

  // No store: the open error, and no script runs.
  app.database_path.clear();
  r.remote_thread_id = "conv-1";
  EXPECT_EQ(edit_message_via_provider(app, bridge, r, env).error(), "database path not initialized");
  EXPECT_TRUE(evaluated(kClaudeLabel).empty());
  EXPECT_TRUE(watchdogs.empty());
}

// A clock error does not stop the edit; the time falls back to 0, which gives "edit_attempt_0".
TEST_F(Edit, AClockFailureGivesTheZeroId) {
  open(kClaudeLabel);
  env.now_ms = [] { return Result<std::int64_t>(fail("no clock")); };
  ASSERT_TRUE(edit_message_via_provider(app, bridge, request(std::string("claude")), env).ok());
  EXPECT_EQ(store.status("edit_attempt_0"), "sending");
}

// Whitespace alone is refused, but an accepted id is kept exactly as given: " t1" keeps its space
// and is a different entry from "t1". Accepting it twice leaves one entry.
TEST_F(Edit, AcceptProviderBranch) {
  EXPECT_EQ(accept_provider_branch(bridge, " \t").error(), kThreadIdRequired);
  EXPECT_TRUE(bridge.branch_switches.thread_ids.empty());
  ASSERT_TRUE(accept_provider_branch(bridge, " t1").ok());
  ASSERT_TRUE(accept_provider_branch(bridge, " t1").ok());
  EXPECT_EQ(bridge.branch_switches.thread_ids, std::set<std::string>{" t1"});
}

// The report commands as the page calls them: their word goes out unchanged.
TEST_F(Edit, ReportCommandsEmitTheEditEvents) {
  open(kWorkspaceLabel);
  BodyTable bodies;
  bind_bridge(bodies, bridge, windows);
  Dispatcher dispatcher{app, bodies, 1};
  // Sends the calls through the real dispatcher, so argument names and the null answer are checked
  // as a page would see them.
  platform.set_call_handler([&](PageCall c) { route_page_call(dispatcher, std::move(c), {}); });
  auto call = [&](const std::string& name, Json args) {
    auto answer = platform.call(kChatgptLabel, name, std::move(args), true, "https://chatgpt.com/c/x");
    if (!platform.wait_for(answer)) return std::pair<bool, Json>{false, Json("no answer")};
    return std::pair<bool, Json>{answer->ok, answer->value};
  };
  // No such thread is stored; the report is passed on without looking it up.
  EXPECT_EQ(call("report_edit_status",
                 {{"threadId", "some other thread"}, {"ok", false},
                  {"message", "Could not find the edit control in ChatGPT."}}),
            (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(call("report_edit_regenerated", {{"threadId", "t1"}}),
            (std::pair<bool, Json>{true, nullptr}));
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "edit-status");
  // The page's "threadId" goes out as "thread_id". Comparing the dumped text fixes the member
  // names and their order.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"message":"Could not find the edit control in ChatGPT.","ok":false,"thread_id":"some other thread"})");
  EXPECT_EQ(events[1].event, "edit-regenerated");
  EXPECT_EQ(events[1].payload.dump(), R"({"thread_id":"t1"})");
}

}  // namespace

/*
 * Checks the stored summaries, the move of a thread to a new session and the page flag for such a
 * move. The store tests call the functions on a real database and then read the tables with SQL,
 * using stopped clocks so that times and placeholder ids are exact. A reset does two things that
 * must succeed or fail together: it adds the departing conversation to the thread's chain and
 * gives the thread a fresh placeholder id. The flag tests need no store, just a fake platform with
 * windows.
 */
#include "features/session_transitions.hpp"

#include "features/tests/store_fixture.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct Summaries : StoreTest {};

// A thread has one row for each summary type, so the second "rolling" text takes the place of the
// first while the row of the other type stands beside it. The new row has a higher id, so a
// summary's id must not be kept as a lasting reference.
TEST_F(Summaries, AnUpsertReplacesTheRowOfItsThreadAndType) {
  add_thread("t", "chatgpt", "conv");
  EXPECT_EQ(*get_summary(db_path, "t", "rolling"), std::nullopt);
  ASSERT_TRUE(upsert_summary(db_path, "t", "rolling", "first", 3, stopped_at(10)).ok());
  const std::int64_t first_id = count("SELECT id FROM summaries");
  ASSERT_TRUE(upsert_summary(db_path, "t", "rolling", "second", 9, stopped_at(20)).ok());
  ASSERT_TRUE(upsert_summary(db_path, "t", "", "", 0, stopped_at(30)).ok());
  EXPECT_EQ(*get_summary(db_path, "t", "rolling"), "second");
  EXPECT_EQ(*get_summary(db_path, "t", ""), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE thread_id = 't' AND summary_type = 'rolling'"), 1);
  // Packs two columns into one number: covers_up_to_turn 9 times 1000 plus updated_at 20 gives
  // 9020.
  EXPECT_EQ(count("SELECT covers_up_to_turn * 1000 + updated_at FROM summaries WHERE summary_type = 'rolling'"),
            9020);
  EXPECT_GT(count("SELECT id FROM summaries WHERE summary_type = 'rolling'"), first_id);

  // The blank thread id is refused before the store is opened, which the absent file proves. With
  // a failing clock the upsert reports the clock's error and the earlier summary stays.
  auto absent = unopened_store(dir);
  EXPECT_EQ(upsert_summary(absent, "   ", "rolling", "x", 1).error(), "thread_id is required");
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_EQ(upsert_summary(db_path, "t", "rolling", "x", 1, broken_clock()).error(),
            "time went backwards");
  EXPECT_EQ(*get_summary(db_path, "t", "rolling"), "second");
}

// The link keeps its spaces and isn't checked against the threads: " s " is accepted though no
// such thread exists. Reading gives nullopt both for an unset link and for an unknown thread,
// while setting one on an unknown thread is an error.
TEST_F(Summaries, TheSummarizerLinkIsStoredAsGiven) {
  add_thread("t", "chatgpt", "conv");
  EXPECT_EQ(*get_summarizer_thread_id(db_path, "t"), std::nullopt);
  EXPECT_EQ(*get_summarizer_thread_id(db_path, "nobody"), std::nullopt);
  ASSERT_TRUE(set_summarizer_thread_id(db_path, "t", " s ").ok());
  EXPECT_EQ(set_summarizer_thread_id(db_path, "nobody", "s").error(), "thread not found");
  EXPECT_EQ(*get_summarizer_thread_id(db_path, "t"), " s ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
}

struct Reset : StoreTest {
  // Gives each chain row as id@position@time in order of position, so "def@1@2000" is conversation
  // def at position 1, left at time 2000.
  std::vector<std::string> chain(const std::string& thread) {
    std::vector<std::string> out;
    auto db = raw();
    auto st = db.prepare(
        "SELECT remote_thread_id || '@' || position || '@' || transitioned_at FROM "
        "thread_remote_chain WHERE thread_id = ?1 ORDER BY position");
    EXPECT_TRUE(st->bind(1, thread).ok());
    while (*st->step()) out.push_back(*st->text(0));
    return out;
  }
  std::string remote(const std::string& id) {
    return text("SELECT remote_thread_id FROM threads WHERE id = '" + id + "'");
  }
};

TEST_F(Reset, EachTransitionChainsTheDepartingConversationAtTheNextPosition) {
  add_thread("t", "chatgpt", "abc");
  exec("UPDATE threads SET workspace_id = 'g-p-1', title = 'Mine'");
  auto first = reset_thread_for_new_session(db_path, "t", stopped_at(1000));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "local-chatgpt-1000");
  EXPECT_EQ(remote("t"), "local-chatgpt-1000");
  // The columns run together: local, 1, Mine, g-p-1 and 5. The 5 is last_updated, so the reset at
  // time 1000 doesn't stamp the thread as updated, and title and workspace stay too.
  EXPECT_EQ(text("SELECT origin_kind || user_titled || title || workspace_id || last_updated "
                 "FROM threads WHERE id = 't'"),
            "local1Mineg-p-15");
  EXPECT_EQ(chain("t"), (std::vector<std::string>{"abc@0@1000"}));

  // A send gave the thread a new conversation; the next transition chains it at 1.
  exec("UPDATE threads SET remote_thread_id = 'def' WHERE id = 't'");
  EXPECT_EQ(*reset_thread_for_new_session(db_path, "t", stopped_at(2000)), "local-chatgpt-2000");
  EXPECT_EQ(chain("t"), (std::vector<std::string>{"abc@0@1000", "def@1@2000"}));
  EXPECT_EQ(count("SELECT service = 'chatgpt' FROM thread_remote_chain WHERE position = 1"), 1);
}

// A placeholder is no conversation worth keeping, and one already in another thread's chain isn't
// added a second time. The thread still gets its new placeholder in each case.
TEST_F(Reset, WhatAddsNoChainRow) {
  struct Case {
    const char* name;
    const char* service;
    const char* remote;
    const char* chained_before;  // a chain row of another thread, or ""
  };
  const Case cases[] = {
      {"already on a placeholder", "chatgpt", "local-chatgpt-5", ""},
      {"a placeholder in capitals (LIKE ignores their case)", "claude", "LOCAL-claude-5", ""},
      {"a conversation another thread chained", "claude", "shared", "shared"},
  };
  std::int64_t at = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM threads; DELETE FROM thread_remote_chain");
    add_thread("t", c.service, c.remote);
    if (*c.chained_before) {
      exec(std::string("INSERT INTO thread_remote_chain VALUES ('other', '") + c.chained_before +
           "', '" + c.service + "', 0, 1)");
    }
    // The clock moves on by one for each case, so the placeholders are local-chatgpt-101, -102 and
    // -103 and can't be mistaken for an earlier one.
    auto r = reset_thread_for_new_session(db_path, "t", stopped_at(++at));
    ASSERT_TRUE(r.ok()) << r.error();
    // Claude threads get the same "local-chatgpt-" form.
    EXPECT_EQ(*r, "local-chatgpt-" + std::to_string(at));
    EXPECT_EQ(remote("t"), *r);
    EXPECT_TRUE(chain("t").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM thread_remote_chain"), *c.chained_before ? 1 : 0);
  }
}

TEST_F(Reset, AnUnknownThreadIsRefusedAndNothingIsStored) {
  add_thread("t", "chatgpt", "abc");
  for (const char* id : {"nobody", ""}) {
    auto r = reset_thread_for_new_session(db_path, id, stopped_at(77));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "thread not found");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_remote_chain"), 0);
  EXPECT_EQ(remote("t"), "abc");
  // A clock before the epoch reads as 0.
  EXPECT_EQ(*reset_thread_for_new_session(db_path, "t", broken_clock()), "local-chatgpt-0");
  EXPECT_EQ(chain("t"), (std::vector<std::string>{"abc@0@0"}));
}

// Two resets in one millisecond used to give the same placeholder: the second thread of the
// service failed on the threads' uniqueness, and a thread reset twice kept its old one.
TEST_F(Reset, TwoResetsInOneMillisecondGiveTwoPlaceholders) {
  add_thread("a", "chatgpt", "conv-a");
  add_thread("b", "chatgpt", "conv-b");
  add_thread("c", "claude", "conv-c");
  auto clock = stopped_at(5000);
  auto a = reset_thread_for_new_session(db_path, "a", clock);
  auto b = reset_thread_for_new_session(db_path, "b", clock);
  auto c = reset_thread_for_new_session(db_path, "c", clock);
  auto a_again = reset_thread_for_new_session(db_path, "a", clock);
  for (auto* r : {&a, &b, &c, &a_again}) ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(*a, "local-chatgpt-5000");
  EXPECT_EQ(*b, "local-chatgpt-5000-2");
  // Uniqueness is needed within a service, yet the count runs across services, so the claude
  // thread gets -3 and not the plain id.
  EXPECT_EQ(*c, "local-chatgpt-5000-3");
  EXPECT_EQ(*a_again, "local-chatgpt-5000-4");
  EXPECT_EQ(remote("b"), *b);
  EXPECT_EQ(chain("b"), (std::vector<std::string>{"conv-b@0@5000"}));
  // The second reset of a left the placeholder local-chatgpt-5000, which isn't chained, so conv-a
  // is still its one row.
  EXPECT_EQ(chain("a"), (std::vector<std::string>{"conv-a@0@5000"}));
}

// The trigger aborts the change of remote_thread_id, so the chain row can be absent only if both
// writes share one transaction. The database's own message reaches the caller.
TEST_F(Reset, AFailedUpdateTakesTheChainRowBackWithIt) {
  add_thread("t", "chatgpt", "abc");
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF remote_thread_id ON threads "
       "BEGIN SELECT RAISE(ABORT, 'store is read-only today'); END");
  auto r = reset_thread_for_new_session(db_path, "t", stopped_at(9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "store is read-only today");
  EXPECT_TRUE(chain("t").empty());
  EXPECT_EQ(remote("t"), "abc");
}

struct Flag : ::testing::Test {
  FakePlatform platform;
  App app{platform};
};

// Both windows are open, so the empty list for Claude shows that the script was aimed at one
// window and not sent to each.
TEST_F(Flag, TheFlagScriptGoesToTheChatgptPageOnly) {
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kClaudeLabel}).ok());
  ASSERT_TRUE(set_session_transition_active(app, true).ok());
  ASSERT_TRUE(set_session_transition_active(app, false).ok());
  EXPECT_EQ(platform.window(kChatgptLabel)->evaluated,
            (std::vector<std::string>{"window.__orvanelSessionTransitionActive = true;",
                                      "window.__orvanelSessionTransitionActive = false;"}));
  EXPECT_TRUE(platform.window(kClaudeLabel)->evaluated.empty());
}

// The missing window is an error for the caller to handle; setting the flag must not open one as a
// side effect.
TEST_F(Flag, WithoutTheChatgptWebViewNoneIsCreated) {
  auto r = set_session_transition_active(app, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ChatGPT webview not found");
  EXPECT_TRUE(platform.window_labels().empty());
}

}  // namespace

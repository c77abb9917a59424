/*
 * Runs the data command bodies against a real SQLite store in a scratch folder and checks the JSON
 * they answer. The fixture opens the store, points the app at it and fills a body table; its call
 * helper looks a body up and runs it directly, so typed arguments are handed over and neither the
 * window rule nor argument reading takes part. The streaming and find tests put a dispatcher in
 * front of the same table, since streams, tasks and dropped calls exist only there. One test skips
 * the fixture to see what a body says before any store is open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "core/json_answer.hpp"
#include "core/records.hpp"
#include "commands/bind_core_data.hpp"
#include "commands/dispatcher.hpp"
#include "core/store_file.hpp"
#include "core/turns.hpp"
#include "core/local_store.hpp"
#include "core/testing/scratch_dir.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The app keeps a reference to the platform, so the platform is declared first and destroyed after
// it. The scratch folder comes before both and therefore outlives whatever still uses the store
// inside it.
struct Bodies : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(open_local_store(dir.path).ok());
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    bind_core_data(table);
  }
  Result<Json> call(const std::string& name, const Args& args) {
    auto it = table.find(name);
    // An unbound name becomes an ordinary failed result that carries the name, so a test shows
    // which command was missing instead of dereferencing the end of the table.
    if (it == table.end()) return fail("unbound " + name);
    auto answer = it->second(app, CallOrigin{"workspace-shell", true, "", ""}, args);
    if (!answer) return answer;
    // A body may hand back its list as ready JSON text; answer_value turns that into a plain
    // value, so the tests compare both forms alike.
    return answer_value(std::move(*answer));
  }
  ScratchDir dir;
  FakePlatform platform;
  App app{platform};
  BodyTable table;
};

// Values travel as std::any, which keeps the exact type it was given. Text must therefore be
// spelled std::string(...): a bare literal would be stored as a const char* and would not be the
// std::string that the Text kind stands for.
Args args(std::initializer_list<std::pair<const char*, std::any>> values) {
  Args a;
  for (const auto& [k, v] : values) a.set(k, v);
  return a;
}

}  // namespace

TEST_F(Bodies, EveryCommandIsBound) {
  for (const char* name :
       {"create_local_thread", "rename_thread", "set_thread_hidden", "set_thread_deleted",
        "list_cached_threads", "delete_thread_local_copy", "upsert_cached_thread_metadata",
        "get_thread_chain", "get_chain_original_conversation", "list_turns_for_thread",
        "list_turn_page_for_thread", "get_turn", "find_turns_in_thread", "append_local_turn", "update_turn_text", "get_committed_turn_count", "search_threads",
        "list_sync_audits"}) {
    EXPECT_EQ(table.count(name), 1u) << name;
  }
  // The loop finds a missing name but not a surplus one; with 18 names listed, the size check also
  // fails when another body is bound without being added here.
  EXPECT_EQ(table.size(), 18u);
}

// One thread is taken through its whole life here, and later steps lean on earlier ones: the
// turn's text is edited before it is searched for, and the thread is hidden before the search that
// must not find it.
TEST_F(Bodies, ResultFormsAndErrorsTravelThrough) {
  auto created = call("create_local_thread", args({{"service", std::string("claude")},
                                                   {"title", std::string(" Trip ")}}));
  ASSERT_TRUE(created.ok()) << created.error();
  std::string id = (*created)["id"];
  // The keys are gathered in iteration order, because the order of the record's fields is checked
  // as well as their values.
  std::vector<std::string> keys;
  for (auto it = created->begin(); it != created->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "user_hidden");
  // The title was sent as " Trip " and comes back without its outer spaces.
  EXPECT_EQ((*created)["title"], "Trip");
  EXPECT_TRUE((*created)["project_name"].is_null());

  EXPECT_EQ(*call("set_thread_hidden", args({{"threadId", id}, {"hidden", true}})), Json(nullptr));
  auto listed = call("list_cached_threads", Args{});
  ASSERT_TRUE(listed->is_array());
  // Hiding a thread does not take it out of this list; the row stays and carries the flag. Search
  // treats hidden threads differently, as the query further down shows.
  EXPECT_EQ((*listed)[0]["user_hidden"], true);

  auto turn = call("append_local_turn",
                   args({{"threadId", id}, {"role", std::string("user")}, {"plainText", std::string("hi there")},
                         {"attachments", std::vector<BridgeAttachmentInput>{{"a.png", "image/png", "data:x"}}},
                         {"attemptId", std::string("attempt_1")}}));
  ASSERT_TRUE(turn.ok()) << turn.error();
  // The flag is the number 1, not true; the image/png attachment is what sets it.
  EXPECT_EQ((*turn)["has_images"], 1);
  EXPECT_TRUE((*turn)["provider_created_at"].is_null());
  EXPECT_EQ(*call("get_committed_turn_count", args({{"threadId", id}})), Json(1));  // Claude: pending counts
  EXPECT_EQ(*call("update_turn_text", args({{"turnId", (*turn)["id"].get<std::string>()},
                                            {"text", std::string("hello there")}})),
            Json(nullptr));
  auto turns = call("list_turns_for_thread", args({{"threadId", id}}));
  ASSERT_EQ(turns->size(), 1u);
  // Editing the text replaces just that part of the stored content: the attachment, the attempt id
  // and the sync state given at the append are still there. The comparison is on the exact string,
  // so key order counts too.
  EXPECT_EQ((*turns)[0]["content_raw_json"],
            R"({"attachments":[{"dataUrl":"data:x","mimeType":"image/png","name":"a.png"}],"attemptId":"attempt_1","syncState":"provider_pending","text":"hello there"})");

  auto hits = call("search_threads", args({{"query", std::string("hello")}, {"service", std::string("claude")}}));
  EXPECT_EQ(*hits, Json::array());  // the thread is hidden
  ASSERT_TRUE(call("set_thread_hidden", args({{"threadId", id}, {"hidden", false}})).ok());
  hits = call("search_threads", args({{"query", std::string("hello")}, {"service", std::string("claude")}}));
  // The turn was appended as "hi there", so a hit for "hello" shows that search follows the edited
  // text, and that unhiding the thread is enough to bring it back.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["snippet"], "hello there");

  // A thread without a chain answers an empty array, while a single value that does not exist
  // answers null.
  EXPECT_EQ(*call("get_thread_chain", args({{"threadId", id}})), Json::array());
  EXPECT_EQ(*call("get_chain_original_conversation", args({{"threadId", id}})), Json(nullptr));
  EXPECT_EQ(*call("list_sync_audits", args({{"threadId", id}})), Json::array());
  auto up = call("upsert_cached_thread_metadata", args({{"service", std::string("chatgpt")},
                                                        {"remoteThreadId", std::string("c1")},
                                                        {"title", std::string("T")}}));
  EXPECT_EQ((*up)["origin_kind"], "imported");
  EXPECT_EQ(*call("set_thread_deleted", args({{"threadId", (*up)["id"].get<std::string>()}, {"deleted", true}})),
            Json(nullptr));
  EXPECT_EQ(*call("delete_thread_local_copy", args({{"threadId", id}})), Json(nullptr));
  // Two threads existed, one now marked deleted and the other with its local copy removed. One row
  // is left, so just one of the two steps takes a thread out of the list.
  EXPECT_EQ(call("list_cached_threads", Args{})->size(), 1u);

  auto renamed = call("rename_thread", args({{"threadId", std::string("gone")}, {"title", std::string("x")}}));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "thread not found");
  // A blank id counts as missing and is refused with the argument text; an id that is merely
  // unknown, as above, gets "thread not found".
  EXPECT_EQ(call("rename_thread", args({{"threadId", std::string(" ")}, {"title", std::string("x")}})).error(),
            "thread_id and title are required");
}

// A caller that takes answers as text: the pieces it was handed, and how they ended.
struct TextTaken : AnswerTextStream {
  std::string text;
  // A list rather than a flag, so that a second end, or one reporting an incomplete answer, would
  // show up in the comparison with a single true.
  std::vector<bool> ends;
  void write(const char* p, std::size_t n) override { text.append(p, n); }
  void end(bool complete) override { ends.push_back(complete); }
};

TEST_F(Bodies, TheListGoesThroughTheStreamItsCallerOffers) {
  for (int n = 0; n < 3; ++n) {
    // The titles contain quotation marks, so the streamed text has to escape them properly to
    // match. The differing remote ids make three separate threads.
    ASSERT_TRUE(call("upsert_cached_thread_metadata", args({{"service", std::string("chatgpt")},
                                                            {"remoteThreadId", "c" + std::to_string(n)},
                                                            {"title", std::string("T \"q\" ") + std::to_string(n)}}))
                    .ok());
  }
  Dispatcher dispatcher(app, table);
  // The handler refers to a dispatcher local to this test, so page calls must not be made once the
  // test body has ended.
  platform.set_call_handler([&](PageCall c) { route_page_call(dispatcher, std::move(c), {}); });
  auto whole = platform.call("workspace-shell", "list_cached_threads", Json::object(), true, "orvanel://app");
  auto taken = std::make_shared<TextTaken>();
  auto streamed = platform.call("workspace-shell", "list_cached_threads", Json::object(), true, "orvanel://app", taken);
  ASSERT_TRUE(platform.wait_for(whole) && platform.wait_for(streamed));
  ASSERT_TRUE(whole->ok && streamed->ok) << streamed->value.dump();
  EXPECT_TRUE(json_text_sent(streamed->value));  // the text went out through the stream alone
  // The same command was also called without a stream; its answer, written compactly, is the exact
  // text the stream must have received.
  EXPECT_EQ(taken->text, dump_compact(whole->value));
  EXPECT_EQ(taken->ends, std::vector<bool>{true});
  // Another command answers as ever beside an offered stream.
  auto chain = platform.call("workspace-shell", "get_thread_chain", Json{{"threadId", "none"}}, true,
                             "orvanel://app", std::make_shared<TextTaken>());
  ASSERT_TRUE(platform.wait_for(chain));
  EXPECT_EQ(chain->value, Json::array());
}

TEST(BodiesBeforeStartUp, AnswerThatTheStoreIsNotOpen) {
  FakePlatform platform;
  App app{platform};
  BodyTable table;
  bind_core_data(table);
  // The fixture is left out on purpose: with no data folder set, the body itself has to notice
  // that there is no store and answer with an error.
  auto listed = table.at("list_cached_threads")(app, CallOrigin{"workspace-shell", true, "", ""}, Args{});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "database path not initialized");
}

namespace {

// A workspace call through the dispatcher; its answer (ok, value) arrives from whichever thread
// gives it.
std::future<std::pair<bool, Json>> workspace_call(Dispatcher& d, const std::string& command, Json body) {
  // The promise is shared because the answer can come from another thread after this function has
  // returned. It takes one value only; answering twice would throw.
  auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = answer->get_future();
  PageCall c;
  c.command = command;
  c.args = std::move(body);
  c.from = CallOrigin{kWorkspaceLabel, true, "orvanel://app/index.html", "orvanel://app"};
  // As the page reads it: a carried JSON text parsed.
  c.reply = Responder([answer](bool ok, const Json& v) { answer->set_value({ok, answer_value(v)}); });
  route_page_call(d, std::move(c), nullptr);
  return future;
}

}  // namespace

// The find works beside the window: the window's thread is back before it answers, even while
// the store is held; a find typed on drops the one before it.
TEST_F(Bodies, AFindWorksBesideTheWindowAndANewerOneDropsTheOlder) {
  auto thread = call("create_local_thread", args({{"service", std::string("chatgpt")}}));
  ASSERT_TRUE(thread.ok()) << thread.error();
  const std::string id = (*thread)["id"];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call("append_local_turn", args({{"threadId", id}, {"role", std::string("user")},
                                                {"plainText", "needle " + std::to_string(i)}}))
                    .ok());
  }
  Dispatcher dispatcher(app, table);
  // The order matters: this second connection starts its exclusive transaction before either find
  // is sent and rolls it back only after both have been.
  auto holder = open_db_at(app.database_path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());
  auto older = workspace_call(dispatcher, "find_turns_in_thread", Json{{"threadId", id}, {"query", "needle"}});
  // A wait of zero seconds just looks at the state. Had the find run inside the dispatch, its
  // answer would already be there.
  EXPECT_EQ(older.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the find held the window's thread";
  // The capitals still have to match the three lower-case turns, so this query also checks that
  // the find ignores case.
  auto newer = workspace_call(dispatcher, "find_turns_in_thread", Json{{"threadId", id}, {"query", "NEEDLE"}});
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  ASSERT_EQ(older.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(newer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [older_ok, older_value] = older.get();
  auto [newer_ok, newer_value] = newer.get();
  EXPECT_FALSE(older_ok);
  // A dropped find is answered, as an error with a fixed text, so the page that asked is not left
  // waiting.
  EXPECT_EQ(older_value, Json(kFindDropped));
  ASSERT_TRUE(newer_ok) << newer_value.dump();
  EXPECT_EQ(newer_value["total"], 3);
  ASSERT_EQ(newer_value["matches"].size(), 3u);
  // Each turn holds the word once: three matches make the total of 3, and the last one counts 1.
  EXPECT_EQ(newer_value["matches"][2]["count"], 1);
}

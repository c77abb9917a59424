#include "import/index.hpp"

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "core/local_store.hpp"
#include "core/testing/scratch_dir.hpp"
#include "core/threads.hpp"
#include "import/bind_import.hpp"
#include "platform/fake_platform.hpp"
#include "windows/load_error_page.hpp"
#include "windows/page_loads.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The listing commands behind the real dispatcher, on a fresh store and the fake platform.
struct Index : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(open_local_store(dir.path).ok());
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    bind_import(bodies, imports, bridge, windows);
    dispatcher = std::make_unique<Dispatcher>(app, bodies);
    fake.set_call_handler([this](PageCall call) { route_page_call(*dispatcher, std::move(call), {}); });
    ASSERT_TRUE(fake.create_window({kWorkspaceLabel, "index.html", true}).ok());
  }
  void TearDown() override { dispatcher.reset(); }

  void window(const char* label, const std::string& url, bool visible = false) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.visible = visible;
    ASSERT_TRUE(fake.create_window(o).ok());
  }
  void exec(const std::string& sql) {
    auto db = open_store(app.database_path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql.c_str()).ok()) << sql;
  }
  std::string one(const std::string& sql) {
    auto db = open_store(app.database_path);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.ok());
    if (!st || !st->first_row()) return "<no row>";
    if (st->column_type(0) == SQLITE_NULL) return "<null>";
    auto v = st->text(0);
    return v ? *v : std::to_string(*st->int64(0));
  }
  // Answers {ok, value or error text}.
  std::pair<bool, Json> call(const std::string& label, const std::string& command, Json args,
                             const std::string& url) {
    auto answer = fake.call(label, command, std::move(args), true, url);
    EXPECT_TRUE(fake.wait_for(answer, 60000)) << command;
    return {answer->ok, answer->value};
  }
  std::pair<bool, Json> index(const std::string& service, Json threads,
                              const char* from = kChatgptLabel) {
    return call(from, "finish_provider_thread_index", {{"service", service}, {"threads", threads}},
                std::string(from) == kClaudeLabel ? "https://claude.ai/new" : "https://chatgpt.com/");
  }
  std::pair<bool, Json> refresh(const std::string& service) {
    return call(kWorkspaceLabel, "refresh_provider_threads", {{"service", service}},
                "orvanel://app/index.html");
  }
  std::vector<FakePlatform::Emitted> index_events() {
    std::vector<FakePlatform::Emitted> out;
    for (auto& e : fake.emitted()) {
      if (e.event == "provider-index-status" && e.label == kWorkspaceLabel) out.push_back(e);
    }
    return out;
  }

  ScratchDir dir;
  FakePlatform fake;
  App app{fake};
  WindowsState windows;
  ImportState imports;
  BridgeState bridge;
  BodyTable bodies;
  std::unique_ptr<Dispatcher> dispatcher;
};

Json thread(const std::string& id, const std::string& title, Json updated = nullptr,
            Json project = nullptr) {
  Json t = {{"remoteThreadId", id}, {"title", title}};
  if (!updated.is_null()) t["updatedAt"] = updated;
  t["projectName"] = project;
  return t;
}

}  // namespace

TEST_F(Index, ListMergesIntoThreadsAndTellsThePages) {
  // A user's title, a real title facing a placeholder, a chained conversation, a deleted thread,
  // and threads the list will not name.
  exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind, "
       "user_titled, project_name) VALUES "
       "('t-user', 'chatgpt', 'c-user', 'My name', 1, 'imported', 1, 'Old project'),"
       "('t-real', 'chatgpt', 'c-real', 'Real title', 1, 'remote_available', 0, NULL),"
       "('t-cached', 'chatgpt', 'c-cached', 'Cached thread c-cached', 1, 'remote_available', 0, NULL),"
       "('t-chain', 'chatgpt', 'c-now', 'Chained', 7, 'local', 0, NULL),"
       "('t-deleted', 'chatgpt', 'c-deleted', 'Gone', 1, 'imported', 0, NULL),"
       "('t-missed', 'chatgpt', 'c-missed', 'Not listed', 1, 'imported', 0, NULL),"
       "('t-local', 'chatgpt', 'local-chatgpt-1', 'Local', 1, 'local', 0, NULL),"
       "('t-project', 'chatgpt', 'c-proj', 'In a project', 1, 'imported', 0, 'P'),"
       "('t-claude', 'claude', 'k-1', 'Claude', 1, 'imported', 0, NULL);"
       "UPDATE threads SET is_deleted = 1 WHERE id = 't-deleted';"
       "INSERT INTO thread_remote_chain VALUES ('t-chain', 'c-earlier', 'chatgpt', 0, 5);");
  Json list = Json::array({
      thread("c-user", "Provider name", 100, "New project"),
      thread("c-real", "Cached thread c-real", 101),
      thread("c-cached", "Listed title", 102),
      thread("c-earlier", "Earlier session", 103),
      thread("c-deleted", "Back again", 104),
      thread("  abc  ", "  Fresh \u3000"),
      thread("c-blank-title", " \t "),
      thread("   ", "No id"),
      thread("c-real", "CACHED THREAD x", 105),
      thread("c-cachedthread", "Cached threadX", 106),
  });
  auto [ok, value] = index("chatgpt", list);
  ASSERT_TRUE(ok) << value;
  ASSERT_EQ(value.size(), 8u);

  EXPECT_EQ(value[0]["title"], "My name");  // the user's title stays
  EXPECT_EQ(value[0]["last_updated"], 100);
  EXPECT_EQ(value[0]["project_name"], "New project");
  EXPECT_EQ(value[1]["title"], "Real title");     // a placeholder never replaces a title
  EXPECT_EQ(value[2]["title"], "Listed title");   // a real title replaces a placeholder
  EXPECT_EQ(value[3]["id"], "t-chain");           // the chained thread, untouched
  EXPECT_EQ(value[3]["remote_thread_id"], "c-now");
  EXPECT_EQ(value[3]["title"], "Chained");
  EXPECT_EQ(value[4]["is_deleted"], false);
  EXPECT_EQ(value[5]["id"], remote_thread_local_id("chatgpt", "abc"));
  EXPECT_EQ(value[5]["remote_thread_id"], "abc");
  EXPECT_EQ(value[5]["title"], "Fresh");
  EXPECT_EQ(value[5]["origin_kind"], "remote_available");
  EXPECT_EQ(value[6]["title"], "Real title");  // any case of the placeholder words
  EXPECT_EQ(value[6]["last_updated"], 105);
  EXPECT_EQ(value[7]["title"], "Cached threadX");  // no blank after the words: a real title
  EXPECT_EQ(one("SELECT COUNT(*) FROM threads WHERE remote_thread_id = 'c-earlier'"), "0");
  EXPECT_EQ(one("SELECT origin_kind FROM threads WHERE id = 't-chain'"), "local");

  // Only the service's unlisted, live, non-local threads outside any project count a miss.
  EXPECT_EQ(one("SELECT deletion_miss_count FROM threads WHERE id = 't-missed'"), "1");
  for (const char* id : {"t-local", "t-project", "t-claude", "t-user", "t-deleted"}) {
    EXPECT_EQ(one(std::string("SELECT deletion_miss_count FROM threads WHERE id = '") + id + "'"), "0")
        << id;
  }

  auto events = index_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"count":8,"message":"Indexed 8 provider threads.","service":"chatgpt","status":"done"})");
}

TEST_F(Index, EmptyListAndCandidatesWithoutTimeShareTheClock) {
  exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
       "VALUES ('t-1', 'claude', 'k-1', 'One', 1, 'imported')");
  auto [ok, value] = index("claude", Json::array(), kClaudeLabel);
  ASSERT_TRUE(ok) << value;
  EXPECT_EQ(value, Json::array());
  EXPECT_EQ(one("SELECT deletion_miss_count FROM threads WHERE id = 't-1'"), "0");
  ASSERT_EQ(index_events().size(), 1u);
  EXPECT_EQ(index_events()[0].payload["count"], 0);
  EXPECT_EQ(index_events()[0].payload["message"], "Indexed 0 provider threads.");

  auto timed = index("claude", Json::array({thread("k-2", "Two"), thread("k-3", "Three")}), kClaudeLabel);
  ASSERT_TRUE(timed.first);
  EXPECT_EQ(timed.second[0]["last_updated"], timed.second[1]["last_updated"]);
  EXPECT_GT(timed.second[0]["last_updated"].get<std::int64_t>(), 1700000000000);
}

// Ids that the page scripts would turn into a step along a request path ("…/chat_conversations/..")
// name no conversation: none is stored, and the real ones beside them are.
TEST_F(Index, IdsThatReadAsPathStepsAreNotStored) {
  Json list = Json::array();
  for (const char* id : {"..", ".", "%2e%2e", "%2E.", ".%2e", "%252e%252e", "%2e", " .. "}) {
    list.push_back(thread(id, "Step"));
  }
  list.push_back(thread("k-real", "Real"));
  list.push_back(thread("..k", "Dots inside an id"));
  auto [ok, value] = index("claude", list, kClaudeLabel);
  ASSERT_TRUE(ok) << value;
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0]["remote_thread_id"], "k-real");
  EXPECT_EQ(value[1]["remote_thread_id"], "..k");
  EXPECT_EQ(one("SELECT COUNT(*) FROM threads"), "2");
}

TEST_F(Index, BadListsAndTheFirstDatabaseErrorEndTheIndex) {
  // The argument reader refuses a list with an element it cannot read, before anything is stored.
  for (Json bad : {Json::array({thread("c-1", "ok"), {{"title", "no id"}}}),
                   Json::array({{{"remoteThreadId", 5}, {"title", "id not a text"}}}),
                   Json::array({{{"remoteThreadId", "c-2"}, {"title", "t"}, {"updatedAt", 1.5}}})}) {
    auto [ok, value] = index("chatgpt", bad);
    EXPECT_FALSE(ok);
    EXPECT_NE(value.get<std::string>().find("invalid args `threads`"), std::string::npos) << value;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM threads"), "0");

  // A chain row whose thread is gone: the earlier candidate stays, nothing more is written.
  exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
       "VALUES ('t-x', 'chatgpt', 'c-x', 'X', 1, 'imported');"
       "INSERT INTO thread_remote_chain VALUES ('t-gone', 'c-lost', 'chatgpt', 0, 5)");
  auto [ok, value] =
      index("chatgpt", Json::array({thread("c-1", "First"), thread("c-lost", "Lost"), thread("c-3", "Third")}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(value.get<std::string>().empty());
  EXPECT_EQ(one("SELECT title FROM threads WHERE remote_thread_id = 'c-1'"), "First");
  EXPECT_EQ(one("SELECT COUNT(*) FROM threads WHERE remote_thread_id = 'c-3'"), "0");
  EXPECT_EQ(one("SELECT deletion_miss_count FROM threads WHERE id = 't-x'"), "0");
  EXPECT_TRUE(index_events().empty());

  // The same conversation twice: upserted twice, listed twice.
  auto twice = index("chatgpt", Json::array({thread("c-9", "Before", 1), thread("c-9", "After", 2)}));
  ASSERT_TRUE(twice.first) << twice.second;
  ASSERT_EQ(twice.second.size(), 2u);
  EXPECT_EQ(twice.second[0]["title"], "Before");
  EXPECT_EQ(twice.second[1]["title"], "After");
}

TEST_F(Index, TheFirstListAfterASignInRaisesTheWorkspaceOnce) {
  window(kChatgptLabel, "https://chatgpt.com/", /*visible=*/true);
  window(kClaudeLabel, "https://claude.ai/new");
  ASSERT_TRUE(fake.focus_window(kChatgptLabel).ok());
  app.service_window_opened.chatgpt = true;

  ASSERT_TRUE(index("chatgpt", Json::array()).first);
  EXPECT_TRUE(fake.window(kWorkspaceLabel)->visible);
  EXPECT_TRUE(fake.window(kWorkspaceLabel)->focused);
  EXPECT_FALSE(app.service_window_opened.chatgpt);
  EXPECT_TRUE(app.provider_indexed_since_auth.chatgpt);

  // A second list leaves the windows alone.
  ASSERT_TRUE(fake.focus_window(kChatgptLabel).ok());
  app.service_window_opened.chatgpt = true;
  ASSERT_TRUE(index("chatgpt", Json::array()).first);
  EXPECT_TRUE(fake.window(kChatgptLabel)->focused);
  EXPECT_TRUE(app.service_window_opened.chatgpt);

  // A sign-in clears the flag; the first list then, with the Claude window hidden, moves
  // nothing but sets the flag all the same.
  ASSERT_TRUE(fake.hide_window(kWorkspaceLabel).ok());
  app.service_window_opened.claude = true;
  ASSERT_TRUE(index("claude", Json::array(), kClaudeLabel).first);
  EXPECT_FALSE(fake.window(kWorkspaceLabel)->visible);
  EXPECT_TRUE(app.service_window_opened.claude);
  EXPECT_TRUE(app.provider_indexed_since_auth.claude);
}

TEST_F(Index, RefreshHandsTheScriptToAProviderPageOrSendsTheWindowHome) {
  for (const char* service : {"Claude", "ChatGPT", ""}) {
    auto [ok, value] = refresh(service);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, std::string("unsupported service: ") + service);
  }
  EXPECT_EQ(refresh("claude").second, "claude-service not found");
  EXPECT_FALSE(fake.has_window(kClaudeLabel));

  // A missing ChatGPT window is made; its first page is on the older host, so the script goes in.
  auto made = refresh("chatgpt");
  ASSERT_TRUE(made.first) << made.second;
  ASSERT_TRUE(fake.has_window(kChatgptLabel));
  ASSERT_EQ(fake.window(kChatgptLabel)->evaluated.size(), 1u);
  const std::string script = fake.window(kChatgptLabel)->evaluated[0];
  EXPECT_NE(script.find("finish_provider_thread_index"), std::string::npos);
  EXPECT_NE(script.find(R"({"service":"chatgpt"})"), std::string::npos);

  // The user may be typing into a sign-in page: it stays, and the refresh says to finish first.
  // A Claude sign-in host is the ChatGPT window's too; Microsoft's is not Claude's.
  for (const char* signing_in : {"https://auth.openai.com/log-in", "https://accounts.google.com/o/oauth2"}) {
    fake.window(kChatgptLabel)->url = signing_in;
    const std::size_t navigations = fake.window(kChatgptLabel)->navigations.size();
    const std::size_t evaluated = fake.window(kChatgptLabel)->evaluated.size();
    auto [ok, value] = refresh("chatgpt");
    EXPECT_FALSE(ok) << signing_in;
    EXPECT_EQ(value, "Finish signing in to ChatGPT in the ChatGPT window first, then refresh threads again.");
    EXPECT_EQ(fake.window(kChatgptLabel)->navigations.size(), navigations) << signing_in;
    EXPECT_EQ(fake.window(kChatgptLabel)->evaluated.size(), evaluated) << signing_in;
  }
  // A host that merely contains the provider's name is sent home.
  for (const char* away : {"https://chatgpt.com.example.net/c/1", "about:blank"}) {
    fake.window(kChatgptLabel)->url = away;
    auto [ok, value] = refresh("chatgpt");
    EXPECT_FALSE(ok) << away;
    EXPECT_EQ(value, "ChatGPT provider window is opening. Log in, then refresh threads again.");
    EXPECT_EQ(fake.window(kChatgptLabel)->navigations.back(), "https://chatgpt.com/");
  }
  fake.window(kChatgptLabel)->url = "https://eu.chatgpt.com/c/1";  // a subdomain is the provider's
  EXPECT_TRUE(refresh("chatgpt").first);

  window(kClaudeLabel, "https://accounts.google.com/o/oauth2");
  EXPECT_EQ(refresh("claude").second,
            "Finish signing in to Claude in the Claude window first, then refresh threads again.");
  EXPECT_TRUE(fake.window(kClaudeLabel)->navigations.empty());
  fake.window(kClaudeLabel)->url = "https://login.microsoftonline.com/";
  EXPECT_EQ(refresh("claude").second, "Claude provider window is opening. Log in, then refresh threads again.");
  fake.window(kClaudeLabel)->url = "https://claude.ai.example.com/new";
  EXPECT_EQ(refresh("claude").second,
            "Claude provider window is opening. Log in, then refresh threads again.");
  EXPECT_EQ(fake.window(kClaudeLabel)->navigations.back(), "https://claude.ai/");
  EXPECT_TRUE(fake.window(kClaudeLabel)->evaluated.empty());
  fake.window(kClaudeLabel)->url = "https://claude.ai/chat/abc";
  auto claude = refresh("claude");
  ASSERT_TRUE(claude.first) << claude.second;
  ASSERT_EQ(fake.window(kClaudeLabel)->evaluated.size(), 1u);
  EXPECT_NE(fake.window(kClaudeLabel)->evaluated[0].find("chat_conversations?limit="), std::string::npos);
  EXPECT_TRUE(index_events().empty());  // the outcome comes later, from the page
}

// Offline the provider window shows our error page, which lists nothing: a refresh ends at once
// with the reason, and the workspace is told again, until a page of the provider's own loads.
TEST_F(Index, ARefreshOfAPageThatCouldNotLoadEndsAtOnceUntilTheProvidersPageLoads) {
  window(kClaudeLabel, "https://claude.ai/new");
  install_load_error_page(app, windows, kClaudeLabel);
  install_provider_page_handlers(app, windows, kClaudeLabel, "claude");
  fake.fail_load(kClaudeLabel, LoadFailure{"https://claude.ai/new", "Could not connect", false});
  // The failed load finishes without an address (the fake cannot finish one so), then our error
  // page loads.
  auto& page_load = fake.window(kClaudeLabel)->on_page_load;
  page_load(kClaudeLabel, PageLoadKind::Finished, "");
  page_load(kClaudeLabel, PageLoadKind::Started, "https://claude.ai/new");
  fake.finish_load(kClaudeLabel, "https://claude.ai/new");
  EXPECT_TRUE(windows.provider_unreachable.claude);
  auto scripts = [this] { return fake.window(kClaudeLabel)->evaluated.size(); };
  auto unreachable_events = [this] {
    int n = 0;
    for (auto& e : fake.emitted()) n += e.event == "provider-unreachable" && e.label == kWorkspaceLabel;
    return n;
  };
  const auto before = scripts();
  for (int round = 1; round <= 2; ++round) {
    auto [ok, value] = refresh("claude");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Claude cannot be reached. Check your connection, then open the Claude window and press Retry there.");
    EXPECT_EQ(unreachable_events(), 1 + round);
  }
  EXPECT_EQ(scripts(), before) << "a listing went into the error page";
  auto reachable_events = [this] {
    std::vector<std::string> seen;
    for (auto& e : fake.emitted()) {
      if (e.event == "provider-reachable" && e.label == kWorkspaceLabel) seen.push_back(e.payload.dump());
    }
    return seen;
  };
  EXPECT_TRUE(reachable_events().empty()) << "our error page is no page of the provider's";

  page_load(kClaudeLabel, PageLoadKind::Started, "https://claude.ai/new");   // Retry: the provider's page
  fake.finish_load(kClaudeLabel, "https://claude.ai/new");
  // The workspace hears it once, when the page loaded, not with each later load.
  fake.finish_load(kClaudeLabel, "https://claude.ai/chat/abc");
  EXPECT_EQ(reachable_events(), std::vector<std::string>{R"({"service":"claude","url":"https://claude.ai/new"})"});
  auto listed = refresh("claude");
  ASSERT_TRUE(listed.first) << listed.second;
  EXPECT_NE(fake.window(kClaudeLabel)->evaluated.back().find("chat_conversations?limit="), std::string::npos);
}

TEST_F(Index, FailureReportIsToldAsItCame) {
  for (const std::string message : {"no organization found", ""}) {
    fake.clear_emitted();
    auto [ok, value] = call(kClaudeLabel, "provider_index_failed",
                            {{"service", "claude"}, {"message", message}}, "https://claude.ai/");
    ASSERT_TRUE(ok) << value;
    EXPECT_TRUE(value.is_null());
    auto events = index_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"message":")" + message + R"(","service":"claude","status":"failed"})");
  }
}

// A refresh asked under an id hands it to its listing script, and the listing's report, done or
// failed, names it: the workspace tells its own refresh's answer from another listing's.
TEST_F(Index, ARefreshsIdGoesToItsListingAndComesBackWithItsReport) {
  auto asked = call(kWorkspaceLabel, "refresh_provider_threads", {{"service", "chatgpt"}, {"requestId", "refresh-1"}},
                    "orvanel://app/index.html");
  ASSERT_TRUE(asked.first) << asked.second;
  ASSERT_EQ(fake.window(kChatgptLabel)->evaluated.size(), 1u);
  EXPECT_NE(fake.window(kChatgptLabel)->evaluated[0].find(R"({"service":"chatgpt","requestId":"refresh-1"})"),
            std::string::npos);
  window(kClaudeLabel, "https://claude.ai/new");
  ASSERT_TRUE(call(kWorkspaceLabel, "refresh_provider_threads", {{"service", "claude"}, {"requestId", "refresh-2"}},
                   "orvanel://app/index.html").first);
  EXPECT_NE(fake.window(kClaudeLabel)->evaluated.back().find(R"({"requestId":"refresh-2"})"), std::string::npos);

  // A listing that begins while the refresh waits (the start's nudge, one after a page load)
  // began after it was asked, and carries its id.
  EXPECT_EQ(asked_listing_id(windows, "chatgpt"), "refresh-1");
  ASSERT_TRUE(refresh("chatgpt").first);
  EXPECT_NE(fake.window(kChatgptLabel)->evaluated.back().find(R"("requestId":"refresh-1")"), std::string::npos);

  fake.clear_emitted();
  auto done = call(kChatgptLabel, "finish_provider_thread_index",
                   {{"service", "chatgpt"}, {"threads", Json::array({thread("c-1", "One", 5)})}, {"requestId", "refresh-1"}},
                   "https://chatgpt.com/");
  ASSERT_TRUE(done.first) << done.second;
  auto failed = call(kClaudeLabel, "provider_index_failed",
                     {{"service", "claude"}, {"message", "no organization found"}, {"requestId", "refresh-2"}},
                     "https://claude.ai/");
  ASSERT_TRUE(failed.first) << failed.second;
  // Reported, the refresh waits no more: a later listing carries no id.
  EXPECT_EQ(asked_listing_id(windows, "chatgpt"), "");
  EXPECT_EQ(asked_listing_id(windows, "claude"), "");
  ASSERT_TRUE(refresh("chatgpt").first);
  EXPECT_EQ(fake.window(kChatgptLabel)->evaluated.back().find(R"("requestId":")"), std::string::npos);
  auto events = index_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"count":1,"message":"Indexed 1 provider thread.","request_id":"refresh-1","service":"chatgpt","status":"done"})");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"message":"no organization found","request_id":"refresh-2","service":"claude","status":"failed"})");
}

// A ChatGPT New Chat killed after its send's click and before any report named the
// conversation: the sync that brings that conversation joins it to the New Chat only when the
// conversation is plainly the send's; otherwise it stays a thread of its own, as before.
#include <gtest/gtest.h>

#include "bridge/attempts.hpp"
#include "core/schema.hpp"
#include "core/threads.hpp"
#include "import/index.hpp"
#include "import/new_chat_join.hpp"
#include "import/tests/bodies_fixture.hpp"
#include "windows/service_webviews.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

constexpr std::int64_t kClick = 1'765'900'000'000;
const char* const kConv = "0c1a0000-aaaa-4bbb-8ccc-000000000001";
const char* const kOther = "0c1a0000-aaaa-4bbb-8ccc-000000000002";

struct NewChatJoin : ImportBodiesFixture {
  // A New Chat of the service whose send was noted as clicked at `clicked`, then the start.
  void cut_off_send(const std::string& thread, const std::string& service, const std::string& text,
                    std::int64_t clicked) {
    auto db = open_store(app.database_path);
    const std::string attempt = "att-" + thread, user = "u-" + thread;
    Json raw = {{"text", text}};
    ASSERT_TRUE(db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                        "VALUES (?1, ?2, 'local-' || ?2 || '-' || ?1, 'New Chat', 1, 'local')",
                        thread, service).ok());
    ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state, "
                        "attempt_id) VALUES (?1, ?2, 'user', ?3, ?4, 'provider_pending', ?5)",
                        user, thread, raw.dump(), clicked - 5, attempt).ok());
    ASSERT_TRUE(db->run("INSERT INTO send_attempts (id, thread_id, service, local_user_turn_id, status, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'sending', ?5, ?5)",
                        attempt, thread, service, user, clicked - 5).ok());
    auto noted = note_send_click(*db, attempt, clicked);
    ASSERT_TRUE(noted.ok() && *noted);
  }
  void start() { ASSERT_TRUE(open_local_store(dir.path).ok()); }

  Result<Json> import(const std::string& service, const std::string& conv, const std::string& first_words,
                      std::optional<std::int64_t> created_at, std::optional<std::int64_t> updated_at = {}) {
    Args a;
    a.set("service", service);
    a.set("remoteThreadId", conv);
    a.set("title", std::string("Trams"));
    a.set("turns", std::vector<ProviderImportTurnInput>{turn("user", first_words), turn("assistant", "Take the 28.")});
    if (created_at) a.set("createdAt", *created_at);
    if (updated_at) a.set("updatedAt", *updated_at);
    return table.at("finish_provider_thread_import")(
        app, CallOrigin{service == "claude" ? kClaudeLabel : kChatgptLabel, true, "", ""}, a);
  }
  void list(const std::string& conv, std::int64_t updated_at) {
    ProviderThreadInput listed;
    listed.remote_thread_id = conv;
    listed.title = "Trams";
    listed.updated_at = updated_at;
    ASSERT_TRUE(finish_provider_thread_index(app, "chatgpt", {listed}).ok());
  }

  std::string text_of(const std::string& sql, const std::string& arg) {
    auto db = open_store(app.database_path);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st->bind(1, arg).ok());
    auto row = st->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) return "-";
    return *st->text(0);
  }
  std::int64_t count(const std::string& sql) {
    auto db = open_store(app.database_path);
    auto st = db->prepare(sql);
    (void)st->first_row();
    return *st->int64(0);
  }
  std::string binding(const std::string& thread) {
    return text_of("SELECT remote_thread_id FROM threads WHERE id = ?1", thread);
  }
  std::string send(const std::string& thread) {
    return text_of("SELECT status || ' ' || COALESCE(last_error, '-') FROM send_attempts WHERE thread_id = ?1",
                   thread);
  }
};

}  // namespace

TEST_F(NewChatJoin, TheSyncThatBringsTheSendsConversationJoinsItToTheNewChat) {
  struct Row {
    const char* name;
    bool listed_first;   // the list sync brought the conversation before its import
    const char* words;   // the conversation's first user message
    std::int64_t created;
  };
  const Row rows[] = {
      {"imported straight away", false, "Which tram?", kClick + 4'000},
      {"listed, then imported", true, "Which tram?", kClick + 4'000},
      {"white space aside", false, "  Which\n tram? ", kClick + 4'000},
      {"the provider's clock a little behind", false, "Which tram?", kClick - 20'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto db = open_store(app.database_path);
      for (const char* t : {"turns", "send_attempts", "threads"}) {
        ASSERT_TRUE(db->run(std::string("DELETE FROM ") + t).ok());
      }
    }
    cut_off_send("fresh", "chatgpt", "Which tram?", kClick);
    start();
    ASSERT_EQ(send("fresh"), std::string("local_final_pending_confirmation ") + kNewChatMayHaveGoneOutText);
    if (row.listed_first) {
      list(kConv, row.created + 1'000);
      auto db = open_store(app.database_path);
      auto may = conversations_a_new_chat_may_join(*db, "chatgpt");
      ASSERT_TRUE(may.ok()) << may.error();
      EXPECT_EQ(*may, std::vector<std::string>{kConv});
    }
    auto r = import("chatgpt", kConv, row.words, row.created);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["id"], Json("fresh"));
    EXPECT_EQ(binding("fresh"), kConv);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE role = 'user'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE thread_id = 'fresh' AND role = 'assistant'"), 1);
    EXPECT_EQ(send("fresh"), "confirmed -");
    // A later sync of the list finds the conversation where the join put it.
    list(kConv, row.created + 2'000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
  }
}

TEST_F(NewChatJoin, NoJoinWhenTheConversationIsNotPlainlyTheSends) {
  struct Row {
    const char* name;
    const char* service;
    const char* words;
    std::optional<std::int64_t> created;
    bool second_new_chat;     // another New Chat cut off the same way, same words
    bool other_listed;        // another conversation listed since the click, not imported
    bool other_imported;      // another conversation since the click holds the same message
  };
  const Row rows[] = {
      {"its first message differs", "chatgpt", "Which bus?", kClick + 4'000, false, false, false},
      {"created before the click, past the slack", "chatgpt", "Which tram?", kClick - kNewChatJoinSlackMs - 1'000, false, false, false},
      {"no creation time", "chatgpt", "Which tram?", std::nullopt, false, false, false},
      {"two New Chats could be its", "chatgpt", "Which tram?", kClick + 4'000, true, false, false},
      {"another listed conversation could be it", "chatgpt", "Which tram?", kClick + 4'000, false, true, false},
      {"another conversation holds the message", "chatgpt", "Which tram?", kClick + 4'000, false, false, true},
      {"Claude", "claude", "Which tram?", kClick + 4'000, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto db = open_store(app.database_path);
      for (const char* t : {"turns", "send_attempts", "threads"}) {
        ASSERT_TRUE(db->run(std::string("DELETE FROM ") + t).ok());
      }
    }
    const std::string service = row.service;
    cut_off_send("fresh", service, "Which tram?", kClick);
    if (row.second_new_chat) cut_off_send("fresh2", service, "Which tram?", kClick + 1'000);
    {
      // Claude's send names its conversation with the click; this state comes only from a store
      // written so, and must stay as it is.
      start();
    }
    const std::string waiting = send("fresh");
    ASSERT_EQ(waiting, std::string("local_final_pending_confirmation ") + kNewChatMayHaveGoneOutText);
    const std::string placeholder = binding("fresh");
    if (row.other_listed) list(kOther, kClick + 2'000);
    if (row.other_imported) {
      auto other = import(service, kOther, "Which tram?", std::nullopt, kClick + 2'000);
      ASSERT_TRUE(other.ok()) << other.error();
    }
    const std::int64_t threads_before = count("SELECT COUNT(*) FROM threads");

    auto r = import(service, kConv, row.words, row.created);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["id"], Json(remote_thread_local_id(service, kConv)));
    EXPECT_EQ(binding("fresh"), placeholder);
    EXPECT_EQ(send("fresh"), waiting);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), threads_before + 1);
    if (row.second_new_chat) {
      EXPECT_EQ(binding("fresh2"), "local-" + service + "-fresh2");
      EXPECT_EQ(send("fresh2"), waiting);
    }
  }
}

// The list sync asks the ChatGPT page for the one conversation a cut-off New Chat send may have
// made, so that its import can join them before the user sees it twice; with two such
// conversations, or none made since the click, it asks for nothing.
TEST_F(NewChatJoin, AListingAsksForTheImportOfTheOneConversationACutOffSendMayHaveMade) {
  WindowOptions shell;
  shell.label = kWorkspaceLabel;
  shell.url = "index.html";
  shell.app_page = true;
  ASSERT_TRUE(platform.create_window(shell).ok());
  ASSERT_TRUE(create_service_webviews(app, windows).ok());
  struct Row {
    const char* name;
    bool cut_off;                             // a New Chat waits
    std::vector<std::int64_t> listed_changes;  // one listed conversation each, changed then
    bool asked;
  };
  const Row rows[] = {
      {"one made since the click", true, {kClick + 4'000}, true},
      {"two made since the click", true, {kClick + 4'000, kClick + 9'000}, false},
      {"one changed last before the click", true, {kClick - kNewChatJoinSlackMs - 1'000}, false},
      {"no New Chat waits", false, {kClick + 4'000}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto db = open_store(app.database_path);
      for (const char* t : {"turns", "send_attempts", "threads"}) {
        ASSERT_TRUE(db->run(std::string("DELETE FROM ") + t).ok());
      }
    }
    if (row.cut_off) {
      cut_off_send("fresh", "chatgpt", "Which tram?", kClick);
      start();
    }
    platform.window(kChatgptLabel)->url = "https://chatgpt.com/";
    platform.window(kChatgptLabel)->evaluated.clear();
    std::vector<ProviderThreadInput> listed;
    for (std::size_t i = 0; i < row.listed_changes.size(); ++i) {
      ProviderThreadInput t;
      t.remote_thread_id = i == 0 ? kConv : kOther;
      t.title = "Trams";
      t.updated_at = row.listed_changes[i];
      listed.push_back(t);
    }
    Args a;
    a.set("service", std::string("chatgpt"));
    a.set("threads", listed);
    auto r = table.at("finish_provider_thread_index")(app, CallOrigin{kChatgptLabel, true, "", ""}, a);
    ASSERT_TRUE(r.ok()) << r.error();
    std::size_t imports_asked = 0;
    for (const auto& script : platform.window(kChatgptLabel)->evaluated) {
      if (script.find(kConv) != std::string::npos || script.find(kOther) != std::string::npos) ++imports_asked;
    }
    EXPECT_EQ(imports_asked, row.asked ? 1u : 0u);
  }
}

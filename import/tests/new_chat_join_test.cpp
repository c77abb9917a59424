// A ChatGPT New Chat killed after its send's click and before any report named the
// conversation: the sync that brings that conversation joins it to the New Chat only on the
// send's own evidence, the message id its request carried; words and times alike join nothing.
// A complete listing that holds no conversation of the send gives its message back.
#include <gtest/gtest.h>

#include "bridge/attempts.hpp"
#include "bridge/retry.hpp"
#include "core/clock.hpp"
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
// The user message's id the send's request carried, and one the user made by hand.
const char* const kSent = "aaa10000-1111-4222-8333-000000000001";
const char* const kHandMade = "aaa10000-1111-4222-8333-000000000002";

struct NewChatJoin : ImportBodiesFixture {
  // A New Chat of the service whose send was noted as clicked at `clicked` (and as leaving with
  // `message`, when given), then the start.
  void cut_off_send(const std::string& thread, const std::string& service, const std::string& text,
                    std::int64_t clicked, std::optional<std::string> message = std::nullopt) {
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
    if (message) ASSERT_TRUE(note_sent_message(*db, attempt, *message).ok());
  }
  void start() { ASSERT_TRUE(open_local_store(dir.path).ok()); }
  // The workspace and the provider windows, for a listing that asks for imports.
  void open_windows() {
    WindowOptions shell;
    shell.label = kWorkspaceLabel;
    shell.url = "index.html";
    shell.app_page = true;
    ASSERT_TRUE(platform.create_window(shell).ok());
    ASSERT_TRUE(create_service_webviews(app, windows).ok());
  }
  void clear() {
    auto db = open_store(app.database_path);
    for (const char* t : {"turns", "send_attempts", "threads"}) {
      ASSERT_TRUE(db->run(std::string("DELETE FROM ") + t).ok());
    }
  }

  // The conversation's capture: its first user message (words and node id) and a reply.
  Result<Json> import(const std::string& service, const std::string& conv, const std::string& first_words,
                      const std::string& node, std::optional<std::int64_t> created_at,
                      std::optional<std::int64_t> updated_at = {}) {
    Args a;
    a.set("service", service);
    a.set("remoteThreadId", conv);
    a.set("title", std::string("Trams"));
    ProviderImportTurnInput user = turn("user", first_words), reply = turn("assistant", "Take the 28.");
    user.source_node_id = node;
    reply.source_node_id = node + "-reply";
    a.set("turns", std::vector<ProviderImportTurnInput>{user, reply});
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

const std::string kWaiting = std::string("local_final_pending_confirmation ") + kNewChatMayHaveGoneOutText;

}  // namespace

// Joined whatever the clocks say: the provider's creation time far from the click, or none.
TEST_F(NewChatJoin, TheSyncThatBringsTheSendsOwnMessageJoinsItToTheNewChat) {
  struct Row {
    const char* name;
    bool listed_first;   // the list sync brought the conversation before its import
    const char* words;   // the conversation's first user message
    std::optional<std::int64_t> created;
  };
  const Row rows[] = {
      {"imported straight away", false, "Which tram?", kClick + 4'000},
      {"listed, then imported", true, "Which tram?", kClick + 4'000},
      {"in other words (a long message sent as a file)", false, "Which tram? (see file)", kClick + 4'000},
      {"our clock five minutes behind the provider's", false, "Which tram?", kClick + 5 * 60'000},
      {"our clock two minutes ahead of the provider's", true, "Which tram?", kClick - 2 * 60'000},
      {"no creation time", false, "Which tram?", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    cut_off_send("fresh", "chatgpt", "Which tram?", kClick, kSent);
    start();
    ASSERT_EQ(send("fresh"), kWaiting);
    if (row.listed_first) {
      list(kConv, row.created.value_or(kClick) + 1'000);
      auto db = open_store(app.database_path);
      auto may = conversations_a_new_chat_may_join(*db, "chatgpt");
      ASSERT_TRUE(may.ok()) << may.error();
      EXPECT_EQ(*may, std::vector<std::string>{kConv});
    }
    auto r = import("chatgpt", kConv, row.words, kSent, row.created);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["id"], Json("fresh"));
    EXPECT_EQ(binding("fresh"), kConv);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE thread_id = 'fresh' AND role = 'assistant'"), 1);
    EXPECT_NE(send("fresh"), kWaiting);
    // A later sync of the list finds the conversation where the join put it.
    list(kConv, row.created.value_or(kClick) + 2'000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
  }
}

TEST_F(NewChatJoin, NoJoinWithoutTheSendsOwnMessage) {
  struct Row {
    const char* name;
    const char* service;
    std::optional<std::string> noted;  // the message id the send's request carried
    const char* node;                  // the conversation's first user message's id
    bool second_new_chat;              // another New Chat, whose request carried `node`
  };
  const Row rows[] = {
      {"the user's own conversation with the same words", "chatgpt", std::string(kSent), kHandMade, false},
      {"the request never left (no id noted), same words", "chatgpt", std::nullopt, kHandMade, false},
      {"another New Chat's message", "chatgpt", std::string(kSent), kHandMade, true},
      {"Claude", "claude", std::string(kSent), kSent, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    const std::string service = row.service;
    cut_off_send("fresh", service, "Which tram?", kClick, row.noted);
    if (row.second_new_chat) cut_off_send("fresh2", service, "Which tram?", kClick + 1'000, std::string(row.node));
    start();
    const std::string waiting = send("fresh");
    ASSERT_EQ(waiting, kWaiting);
    const std::string placeholder = binding("fresh");
    const std::int64_t threads_before = count("SELECT COUNT(*) FROM threads");

    auto r = import(service, kConv, "Which tram?", row.node, kClick + 4'000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(binding("fresh"), placeholder);
    EXPECT_EQ(send("fresh"), waiting);
    if (row.second_new_chat) {
      EXPECT_EQ((*r)["id"], Json("fresh2"));
      EXPECT_EQ(binding("fresh2"), kConv);
      EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), threads_before);
    } else {
      EXPECT_EQ((*r)["id"], Json(remote_thread_local_id(service, kConv)));
      EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), threads_before + 1);
    }
  }
}

// The message id of one send is never another's, and a send keeps the first it went out with.
TEST_F(NewChatJoin, AMessageIdIsNotedForOneSendOnly) {
  cut_off_send("fresh", "chatgpt", "Which tram?", kClick, kSent);
  cut_off_send("fresh2", "chatgpt", "Which bus?", kClick);
  auto db = open_store(app.database_path);
  auto theirs = note_sent_message(*db, "att-fresh2", kSent);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), "That message belongs to another send; nothing was noted.");
  auto other = note_sent_message(*db, "att-fresh", kHandMade);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "This send already went out as another message; nothing was noted.");
  EXPECT_TRUE(note_sent_message(*db, "att-fresh", kSent).ok());
  EXPECT_EQ(text_of("SELECT COALESCE(sent_message_id, '-') FROM send_attempts WHERE id = ?1", "att-fresh"), kSent);
  EXPECT_EQ(text_of("SELECT COALESCE(sent_message_id, '-') FROM send_attempts WHERE id = ?1", "att-fresh2"), "-");
}

// The list sync asks the ChatGPT page for every conversation (up to five) a cut-off New Chat send
// may have made, so that the import of the one holding its message joins them before the user
// sees it twice; none made since the click (less the clock slack): nothing is asked.
TEST_F(NewChatJoin, AListingAsksForTheImportOfTheConversationsACutOffSendMayHaveMade) {
  open_windows();
  struct Row {
    const char* name;
    bool cut_off;                             // a New Chat waits
    std::vector<std::int64_t> listed_changes;  // one listed conversation each, changed then
    std::size_t asked;
  };
  const Row rows[] = {
      {"one made since the click", true, {kClick + 4'000}, 1},
      {"two made since the click", true, {kClick + 4'000, kClick + 9'000}, 2},
      {"one made as our clock ran two minutes ahead", true, {kClick - 2 * 60'000}, 1},
      {"one changed last long before the click", true, {kClick - kNewChatClockSlackMs - 1'000}, 0},
      {"no New Chat waits", false, {kClick + 4'000}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    if (row.cut_off) {
      cut_off_send("fresh", "chatgpt", "Which tram?", kClick, kSent);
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
    EXPECT_EQ(imports_asked, row.asked);
  }
}

// A listing that holds every conversation changed since the click (less the clock slack), taken
// once the provider had time to list the send's, and holding none no thread has imported: the
// message never arrived. The send fails as not arrived, its turn is offered and can be taken
// back into the composer. Any doubt leaves it waiting.
TEST_F(NewChatJoin, ACompleteListingWithoutTheSendsConversationGivesItsMessageBack) {
  open_windows();
  auto now = now_ms();
  ASSERT_TRUE(now.ok());
  const std::int64_t click = *now - 2 * 60'000;
  struct Row {
    const char* name;
    std::int64_t clicked;
    std::optional<std::int64_t> covered_since;
    bool unimported_listed;  // a conversation this listing holds, changed since the click, not imported yet
    bool listed_before;      // such a conversation stored from an earlier listing, gone from this one
    bool held_elsewhere;     // a thread already holds the send's message
    bool settled;
  };
  const Row rows[] = {
      {"the whole list", click, 0, false, false, false, true},
      {"the newest, back past the click and the slack", click, click - kNewChatClockSlackMs - 1, false, false, false, true},
      {"the newest, not back far enough", click, click - kNewChatClockSlackMs + 60'000, false, false, false, false},
      {"a list that cannot say (the sidebar)", click, std::nullopt, false, false, false, false},
      {"taken too soon after the click", *now - 5'000, 0, false, false, false, false},
      {"a listed conversation not imported yet", click, 0, true, false, false, false},
      {"one an earlier list brought, gone from this one", click, 0, false, true, false, true},
      {"its message in a thread of its own", click, 0, false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear();
    cut_off_send("fresh", "chatgpt", "Which tram?", row.clicked, kSent);
    start();
    if (row.listed_before) list(kOther, row.clicked + 3'000);
    if (row.held_elsewhere) {
      // Imported into a thread of its own before (its join had been refused).
      auto db = open_store(app.database_path);
      ASSERT_TRUE(db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                          "VALUES ('other', 'chatgpt', ?1, 'Trams', 1, 'imported')", std::string(kOther)).ok());
      ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state, "
                          "provider_node_id) VALUES ('other-u', 'other', 'user', '{\"text\":\"Which tram?\"}', 1, "
                          "'provider_imported', ?1)", std::string(kSent)).ok());
    }
    platform.window(kChatgptLabel)->url = "https://chatgpt.com/";
    Args a;
    a.set("service", std::string("chatgpt"));
    std::vector<ProviderThreadInput> listed;
    if (row.unimported_listed) {
      ProviderThreadInput t;
      t.remote_thread_id = kOther;
      t.title = "Trams";
      t.updated_at = row.clicked + 3'000;
      listed.push_back(t);
    }
    a.set("threads", listed);
    if (row.covered_since) a.set("coveredSince", *row.covered_since);
    auto r = table.at("finish_provider_thread_index")(app, CallOrigin{kChatgptLabel, true, "", ""}, a);
    ASSERT_TRUE(r.ok()) << r.error();
    auto failed = list_failed_turn_ids(app.database_path, "fresh");
    ASSERT_TRUE(failed.ok()) << failed.error();
    if (row.settled) {
      EXPECT_EQ(send("fresh"), std::string("failed ") + kSendNotArrivedText);
      EXPECT_EQ(*failed, std::vector<std::string>{"u-fresh"});
      EXPECT_TRUE(withdraw_unsent_turn(app.database_path, "fresh", "u-fresh").ok());
      EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE thread_id = 'fresh'"), 0);
    } else {
      EXPECT_EQ(send("fresh"), kWaiting);
      EXPECT_EQ(*failed, std::vector<std::string>{});
      EXPECT_FALSE(withdraw_unsent_turn(app.database_path, "fresh", "u-fresh").ok());
    }
  }
}

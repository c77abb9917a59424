// The command as a page calls it: who may call, the debug capture, the argument checks, and
// bad captures.
#include <gtest/gtest.h>

#include "bridge/attempts.hpp"
#include "bridge/reply.hpp"
#include "bridge/retry.hpp"
#include "core/local_store.hpp"
#include "core/schema.hpp"
#include "core/testing/scratch_dir.hpp"
#include "core/threads.hpp"
#include "import/bind_import.hpp"
#include "import/tests/bodies_fixture.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct ImportCall : ImportBodiesFixture {
  Result<Json> call(const std::string& window, const std::string& service, const std::string& title,
                    std::vector<ProviderImportTurnInput> turns, std::optional<Json> debug = std::nullopt) {
    Args a;
    a.set("service", service);
    a.set("remoteThreadId", std::string("conv-9"));
    a.set("title", title);
    a.set("turns", std::move(turns));
    if (debug) a.set("debugInfo", *debug);
    return table.at("finish_provider_thread_import")(app, CallOrigin{window, true, "", ""}, a);
  }
  std::int64_t rows(const char* table_name) {
    auto db = open_store(app.database_path);
    auto st = db->prepare(std::string("SELECT COUNT(*) FROM ") + table_name);
    (void)st->first_row();
    return *st->int64(0);
  }
  std::int64_t rows_of_threads() { return rows("threads"); }
  std::filesystem::path debug_file() const { return dir / "last-provider-import-debug.json"; }
  std::vector<std::string> import_events() const {
    std::vector<std::string> out;
    for (const auto& e : platform.emitted()) {
      if (e.event == "provider-import-status") out.push_back(e.payload.dump());
    }
    return out;
  }
};

}  // namespace

// A provider page acts only for its own service: the Claude page must not rewrite a ChatGPT
// thread, nor the ChatGPT page a Claude one, and the workspace is no import script at all.
TEST_F(ImportCall, OnlyTheWindowOfTheServiceMayImport) {
  struct Row {
    const char* window;
    const char* service;
    bool allowed;
  };
  const Row rows[] = {{kClaudeLabel, "chatgpt", false}, {kChatgptLabel, "claude", false},
                      {kWorkspaceLabel, "chatgpt", false}, {"stray", "claude", false},
                      {kChatgptLabel, "chatgpt", true}, {kClaudeLabel, "claude", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.window) + " " + row.service);
    const std::int64_t threads_before = rows_of_threads();
    auto r = call(row.window, row.service, "Trip", {turn("user", "hi")}, Json::object());
    EXPECT_EQ(r.ok(), row.allowed) << (r.ok() ? "" : r.error());
    if (!row.allowed) {
      EXPECT_EQ(r.error(), std::string("finish_provider_thread_import refused: the calling window is not the ") +
                               row.service + " window");
      EXPECT_EQ(rows_of_threads(), threads_before);
      EXPECT_FALSE(std::filesystem::exists(debug_file()));
    } else {
      EXPECT_EQ((*r)["id"], Json(remote_thread_local_id(row.service, "conv-9")));
      std::filesystem::remove(debug_file());
    }
  }
  EXPECT_EQ(import_events().size(), 2u);
}

TEST_F(ImportCall, ABlankTitleStoresNothingButTheCaptureIsWritten) {
  ::testing::internal::CaptureStdout();
  auto r = call(kChatgptLabel, "chatgpt", " \t\n", {turn("user", "hi")}, Json({{"selectedBy", "branch"}}));
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "service, remote_thread_id, and title are required");
  EXPECT_EQ(printed, "[provider-import] importing 1 turns from chatgpt:conv-9\n");
  EXPECT_EQ(rows("threads"), 0);
  EXPECT_EQ(rows("turns"), 0);
  // The page that asked is told at once.
  ASSERT_EQ(import_events().size(), 1u);
  EXPECT_NE(import_events()[0].find(R"("status":"failed")"), std::string::npos);
  std::string written = read_file(debug_file().string());
  Json parsed = Json::parse(written);
  EXPECT_GT(parsed["capturedAt"].get<std::int64_t>(), 0);
  parsed["capturedAt"] = 0;
  EXPECT_EQ(parsed.dump(2),
            "{\n  \"capturedAt\": 0,\n  \"debug\": {\n    \"selectedBy\": \"branch\"\n  },\n"
            "  \"remoteThreadId\": \"conv-9\",\n  \"service\": \"chatgpt\"\n}");
  EXPECT_NE(written.back(), '\n');
}

TEST_F(ImportCall, NullDebugInfoWritesNoCaptureAndAnEmptyObjectDoes) {
  ASSERT_TRUE(call(kChatgptLabel, "chatgpt", "Trip", {turn("user", "hi")}, Json(nullptr)).ok());
  EXPECT_FALSE(std::filesystem::exists(debug_file()));
  ASSERT_TRUE(call(kChatgptLabel, "chatgpt", "Trip", {turn("user", "hi")}, Json::object()).ok());
  EXPECT_EQ(Json::parse(read_file(debug_file().string()))["debug"], Json::object());
}

TEST_F(ImportCall, BadCapturesGiveTheirOutcomesAndWriteNothingPartial) {
  // Unknown roles and a missing time: kept out, and the answer is a replace.
  ProviderImportTurnInput untimed = turn("assistant", "no time here");
  std::vector<ProviderImportTurnInput> odd = {turn("tool", "search results"), turn("User", "shouted"),
                                              turn("user", "real question"), untimed};
  auto r = call(kChatgptLabel, "chatgpt", "Trip", odd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(rows("turns"), 2);
  {
    auto db = open_store(app.database_path);
    auto st = db->prepare("SELECT COUNT(*) FROM turns WHERE provider_created_at IS NULL");
    ASSERT_TRUE(st->first_row().ok());
    EXPECT_EQ(*st->int64(0), 2);
  }
  // No turns against a stored thread: the shrink guard keeps the copy.
  auto none = call(kChatgptLabel, "chatgpt", "Trip", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Orvanel kept the existing local copy because ChatGPT returned fewer turns than expected.");
  EXPECT_EQ(rows("turns"), 2);
  auto events = import_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("\"reason\":\"rejected_cache_shrink_or_partial\""), std::string::npos);
}

// The page counts the pictures it could not fetch; the status the user reads says so, and
// says nothing when every picture came (or the page sent no count).
TEST_F(ImportCall, PicturesThePageCouldNotFetchAreNamedInTheStatus) {
  struct Row {
    Json debug;
    const char* message;
  };
  const Row rows[] = {
      {Json({{"picturesAsked", 150}, {"picturesNotFetched", 56}}),
       "Refreshed 2 turns from ChatGPT. 56 of 150 pictures could not be fetched from ChatGPT."},
      {Json({{"picturesAsked", 150}, {"picturesNotFetched", 0}}), "Refreshed 2 turns from ChatGPT."},
      {Json({{"picturesNotFetched", "56"}}), "Refreshed 2 turns from ChatGPT."},
      {Json(nullptr), "Refreshed 2 turns from ChatGPT."},
  };
  std::size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug.dump());
    ASSERT_TRUE(call(kChatgptLabel, "chatgpt", "Cats", {turn("user", "Draw a cat"), turn("assistant", "Here.")},
                     row.debug).ok());
    auto events = import_events();
    ASSERT_EQ(events.size(), ++seen);
    EXPECT_EQ(Json::parse(events.back())["message"], Json(row.message));
  }
}

// The services a kill is tried with: the page that imports, and the source its turns carry.
struct KillService {
  const char* name;
  const char* window;
  const char* source;
};
const KillService kKillServices[] = {{"chatgpt", kChatgptLabel, "json_mapping"}, {"claude", kClaudeLabel, "claude-api"}};

// A kill right after the page was cleared to press send (ChatGPT) or to post the completion
// (Claude), before its acceptance was stored: the start offers nothing and keeps the message
// shown as sent; the next sync of the thread tells, for either service. The provider lacks
// it: it is offered again, also when the provider's copy holds more than the stored one (a
// rebuild, which must not drop the message before the settle judged it). The provider has it
// (in its words, or in other words the stored copy cannot account for): it stays sent, never
// offered, and its reply comes with the sync.
TEST_F(ImportCall, ASendKilledAfterItsClickIsSettledByTheNextSync) {
  using Turns = std::vector<ProviderImportTurnInput>;
  struct Row {
    const char* name;
    Turns capture;
    bool offered;
    const char* status;  // and its last error
    std::int64_t replies;
  };
  const Turns earlier = {turn("user", "Hello"), turn("assistant", "Hi there.")};
  auto with = [&](Turns more) {
    Turns all = earlier;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Row rows[] = {
      {"the provider lacks it", earlier, true,
       "failed Orvanel closed before this message went out. Send it again when ready.", 1},
      {"the provider lacks it and holds more", with({turn("assistant", "Anything else?")}), true,
       "failed Orvanel closed before this message went out. Send it again when ready.", 2},
      {"the provider has it", with({turn("user", "Which tram?"), turn("assistant", "Take the 28.")}), false,
       "confirmed -", 2},
      // Kept beside the provider's as the import keeps a message it cannot match, never offered.
      {"the provider has other words", with({turn("user", "Which tram? (see file)"), turn("assistant", "The 28.")}),
       false, "local_final_pending_confirmation -", 2},
  };
  int n = 0;
  // A Stop after the press, when the click did not take, leaves the same doubt.
  for (const bool stopped : {false, true}) {
  for (const KillService& service : kKillServices) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(service.name) + ": " + row.name + (stopped ? ", stopped" : ", killed"));
      const std::string thread = "t" + std::to_string(++n), attempt = "att-" + thread, user = "u-" + thread;
      {
        auto db = open_store(app.database_path);
        ASSERT_TRUE(db->run("DELETE FROM threads").ok());
        ASSERT_TRUE(db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                            "VALUES (?1, ?2, 'conv-9', 'Trip', 1)", thread, std::string(service.name)).ok());
        ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state) VALUES "
                            "(?1 || '-0', ?1, 'user', '{\"text\":\"Hello\"}', 10, 'provider_imported'), "
                            "(?1 || '-1', ?1, 'assistant', '{\"text\":\"Hi there.\"}', 20, 'provider_imported'), "
                            "(?2, ?1, 'user', '{\"text\":\"Which tram?\"}', 30, 'provider_pending')",
                            thread, user).ok());
        ASSERT_TRUE(db->run("UPDATE turns SET attempt_id = ?1 WHERE id = ?2", attempt, user).ok());
        ASSERT_TRUE(db->run("INSERT INTO send_attempts (id, thread_id, service, local_user_turn_id, status, "
                            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'sending', 30, 30)",
                            attempt, thread, std::string(service.name), user).ok());
        auto noted = note_send_click(*db, attempt, 31);
        ASSERT_TRUE(noted.ok() && *noted);
        if (stopped) ASSERT_TRUE(mark_send_attempt_stopped(*db, attempt, service.name, 32).ok());
      }
      // The next start.
      ASSERT_TRUE(open_local_store(dir.path).ok());
      auto failed = list_failed_turn_ids(app.database_path, thread);
      ASSERT_TRUE(failed.ok()) << failed.error();
      EXPECT_EQ(*failed, std::vector<std::string>{});
      EXPECT_FALSE(validate_retry_turn(app.database_path, thread, user).ok());

      Turns capture = row.capture;
      for (auto& t : capture) t.source = service.source;
      auto r = call(service.window, service.name, "Trip", capture);
      ASSERT_TRUE(r.ok()) << r.error();
      failed = list_failed_turn_ids(app.database_path, thread);
      ASSERT_TRUE(failed.ok()) << failed.error();
      EXPECT_EQ(*failed, row.offered ? std::vector<std::string>{user} : std::vector<std::string>{});
      EXPECT_EQ(validate_retry_turn(app.database_path, thread, user).ok(), row.offered);
      auto db = open_store(app.database_path);
      auto st = db->prepare("SELECT status || ' ' || COALESCE(last_error, '-') FROM send_attempts WHERE id = ?1");
      ASSERT_TRUE(st->bind(1, attempt).ok());
      ASSERT_TRUE(st->first_row().ok());
      // A stopped send stays stopped once the provider is seen to have it.
      const std::string expected = !stopped ? row.status
                                   : row.offered ? std::string("failed ") + kSendNotArrivedText : "stopped -";
      EXPECT_EQ(*st->text(0), expected);
      auto replies = db->prepare("SELECT COUNT(*) FROM turns WHERE thread_id = ?1 AND role = 'assistant'");
      ASSERT_TRUE(replies->bind(1, thread).ok());
      ASSERT_TRUE(replies->first_row().ok());
      EXPECT_EQ(*replies->int64(0), row.replies);
    }
  }
  }
}

// The same kill in a New Chat, whose conversation was bound to it only at the reply's finish.
// Once the send named its conversation (the click note of a Claude send, the first stream
// report of a ChatGPT one) the thread is bound, and the next sync of it settles the send. Before
// (a ChatGPT send between its click and its first stream event) no sync of the thread can
// tell: the start says where the message would show, and never offers it again; the provider's
// list brings the conversation as a thread of its own.
TEST_F(ImportCall, ANewChatKilledAfterItsClickIsSettledOnceItsConversationIsKnown) {
  using Turns = std::vector<ProviderImportTurnInput>;
  struct Row {
    const char* name;
    bool named;  // the send named its conversation before the kill
    std::string status_at_start;
    const char* notice;
    std::string status_after_sync;
    std::int64_t replies;  // in the New Chat, after the sync
  };
  const std::string may_be_out = std::string("local_final_pending_confirmation ") + kSendMayHaveGoneOutText;
  const std::string new_conversation = std::string("local_final_pending_confirmation ") + kNewChatMayHaveGoneOutText;
  const Row rows[] = {
      {"its conversation named", true, may_be_out,
       "Orvanel closed just as a message was going out: its thread's next sync tells whether it arrived, and if "
       "not it is marked failed, ready to send again.",
       "confirmed -", 1},
      {"its conversation not yet known", false, new_conversation,
       "Orvanel closed just as a message was going out as a new conversation: if it arrived, it shows as a "
       "conversation of its own with the next sync of the provider's conversation list.",
       new_conversation, 0},
  };
  int n = 0;
  for (const KillService& service : kKillServices) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(service.name) + ": " + row.name);
      const std::string thread = "t" + std::to_string(++n), attempt = "att-" + thread, user = "u-" + thread;
      auto status = [&] {
        auto db = open_store(app.database_path);
        auto st = db->prepare("SELECT status || ' ' || COALESCE(last_error, '-') FROM send_attempts WHERE id = ?1");
        EXPECT_TRUE(st->bind(1, attempt).ok());
        EXPECT_TRUE(st->first_row().ok());
        return *st->text(0);
      };
      {
        auto db = open_store(app.database_path);
        ASSERT_TRUE(db->run("DELETE FROM threads").ok());
        ASSERT_TRUE(db->run("DELETE FROM send_attempts").ok());
        ASSERT_TRUE(db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                            "VALUES (?1, ?2, 'local-' || ?2 || '-1', 'New Chat', 1, 'local')",
                            thread, std::string(service.name)).ok());
        ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state, "
                            "attempt_id) VALUES (?1, ?2, 'user', '{\"text\":\"Which tram?\"}', 30, "
                            "'provider_pending', ?3)", user, thread, attempt).ok());
        ASSERT_TRUE(db->run("INSERT INTO send_attempts (id, thread_id, service, local_user_turn_id, status, "
                            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'sending', 30, 30)",
                            attempt, thread, std::string(service.name), user).ok());
        auto noted = note_send_click(*db, attempt, 31);
        ASSERT_TRUE(noted.ok() && *noted);
        if (row.named) bind_local_thread(*db, thread, std::string("conv-9"));
      }
      // The next start.
      ASSERT_TRUE(open_local_store(dir.path).ok());
      EXPECT_EQ(status(), row.status_at_start);
      {
        auto db = open_store(app.database_path);
        auto notices = settled_send_notices(*db, 0);
        ASSERT_TRUE(notices.ok()) << notices.error();
        EXPECT_EQ(*notices, std::vector<std::string>{row.notice});
      }
      auto failed = list_failed_turn_ids(app.database_path, thread);
      ASSERT_TRUE(failed.ok()) << failed.error();
      EXPECT_EQ(*failed, std::vector<std::string>{});
      EXPECT_FALSE(validate_retry_turn(app.database_path, thread, user).ok());

      // The provider has it.
      Turns capture = {turn("user", "Which tram?"), turn("assistant", "Take the 28.")};
      for (auto& t : capture) t.source = service.source;
      auto r = call(service.window, service.name, "Trip", capture);
      ASSERT_TRUE(r.ok()) << r.error();
      failed = list_failed_turn_ids(app.database_path, thread);
      ASSERT_TRUE(failed.ok()) << failed.error();
      EXPECT_EQ(*failed, std::vector<std::string>{});
      EXPECT_FALSE(validate_retry_turn(app.database_path, thread, user).ok());
      EXPECT_EQ(status(), row.status_after_sync);
      auto db = open_store(app.database_path);
      auto replies = db->prepare("SELECT COUNT(*) FROM turns WHERE thread_id = ?1 AND role = 'assistant'");
      ASSERT_TRUE(replies->bind(1, thread).ok());
      ASSERT_TRUE(replies->first_row().ok());
      EXPECT_EQ(*replies->int64(0), row.replies);
    }
  }
}

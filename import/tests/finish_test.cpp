// The command as a page calls it: who may call, the debug capture, the argument checks, and
// bad captures.
#include <gtest/gtest.h>

#include "core/local_store.hpp"
#include "core/testing/scratch_dir.hpp"
#include "core/threads.hpp"
#include "import/bind_import.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct ImportCall : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(open_local_store(dir.path).ok());
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    bind_import(table, imports, bridge, windows);
  }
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

  ScratchDir dir;
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  ImportState imports;
  BridgeState bridge;
  BodyTable table;
};

ProviderImportTurnInput turn(std::string role, std::string text) {
  ProviderImportTurnInput t;
  t.role = std::move(role);
  t.plain_text = std::move(text);
  t.source = "json_mapping";
  return t;
}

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

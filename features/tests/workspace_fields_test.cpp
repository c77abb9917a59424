/*
 * Checks the workspace readers and writers, the assignment log line and its event against a store
 * file seeded with one chatgpt and one claude thread. The writers go through db_path and the
 * assignment answer through app, so the fixture points both at the same folder. Results are judged
 * by reading the row back, by the error text, and by what the fake platform and standard output
 * collected. Refusals due before the store opens are tried on a path with no file, which opening
 * would create.
 */
#include "features/workspace_fields.hpp"

#include "core/records.hpp"
#include "features/tests/store_fixture.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct Workspace : StoreTest {
  void SetUp() override {
    StoreTest::SetUp();
    // A scoped assignment answer looks the thread up in app.database_path, so the app needs the
    // fixture's own folder to find the threads added below.
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    add_thread("gpt", "chatgpt", "conv-1");
    add_thread("cl", "claude", "uuid-1");
  }
  // Joins both arguments straight into the SQL, so it suits only the tests' own literals; a NULL
  // column comes back as "<null>".
  std::string column(const std::string& col, const std::string& id) {
    return text("SELECT " + col + " FROM threads WHERE id = '" + id + "'");
  }
  // Declared before app, which is built from it, since members are constructed in declaration
  // order.
  FakePlatform platform;
  App app{platform};
};

TEST_F(Workspace, ReadersAnswerNullForNoValueAndForNoThread) {
  EXPECT_EQ(*get_workspace_id(db_path, "gpt"), std::nullopt);
  EXPECT_EQ(*get_workspace_id(db_path, "nobody"), std::nullopt);
  // Readers do not refuse an empty id as the writers do; it matches no row and so reads as null.
  EXPECT_EQ(*get_workspace_name(db_path, ""), std::nullopt);

  ASSERT_TRUE(set_workspace_id(db_path, "gpt", "g-p-123").ok());
  ASSERT_TRUE(set_workspace_name(db_path, "gpt", "").ok());
  ASSERT_TRUE(set_workspace_origin(db_path, "gpt", "adopted").ok());
  EXPECT_EQ(*get_workspace_id(db_path, "gpt"), "g-p-123");
  EXPECT_EQ(*get_workspace_name(db_path, "gpt"), "");  // empty stays empty, not null
  EXPECT_EQ(column("workspace_origin", "gpt"), "adopted");
  // Values go in untrimmed; an unknown thread is a success that changes nothing.
  ASSERT_TRUE(set_workspace_name(db_path, "gpt", "  Project ").ok());
  EXPECT_EQ(*get_workspace_name(db_path, "gpt"), "  Project ");
  ASSERT_TRUE(set_workspace_id(db_path, "nobody", "g-p-9").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE workspace_id = 'g-p-9'"), 0);
  // 5 is the time add_thread gave the thread; four writes to its workspace fields leave it
  // unchanged.
  EXPECT_EQ(count("SELECT last_updated FROM threads WHERE id = 'gpt'"), 5);
}

TEST_F(Workspace, WritersRefuseBlankThreadsFirstThenBadOriginsBeforeTheStoreOpens) {
  struct Case {
    const char* name;
    std::string thread;
    std::string origin;
    const char* error;
  };
  // The first case breaks both rules, and its error shows that the thread id is checked before the
  // origin.
  const Case cases[] = {
      {"blank thread, bad origin", "  \t", "Created", "thread_id is required"},
      {"empty thread", "", "created", "thread_id is required"},
      {"capital letter", "gpt", "Created", "origin must be 'created' or 'adopted'"},
      {"leading blank", "gpt", " created", "origin must be 'created' or 'adopted'"},
      {"empty origin", "gpt", "", "origin must be 'created' or 'adopted'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto absent = unopened_store(dir);
    auto r = set_workspace_origin(absent, c.thread, c.origin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(absent));
  }
  auto absent = unopened_store(dir);
  EXPECT_EQ(set_workspace_name(absent, "   ", "x").error(), "thread_id is required");
  // U+00A0 is a no-break space, so blankness goes beyond ASCII white space.
  EXPECT_EQ(set_workspace_id(absent, "\u00a0", "x").error(), "thread_id is required");
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(Workspace, TheAssignmentLogLineQuotesTheTitle) {
  struct Case {
    std::optional<std::string> title;
    const char* tail;
  };
  const Case cases[] = {
      {std::nullopt, " native_title=None"},
      {std::string("Trip \"A\"\\B\n\t\x01"), " native_title=Some(\"Trip \\\"A\\\"\\\\B\\n\\t\\u{1}\")"},
      {std::string(""), " native_title=Some(\"\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_assignment_log_line("t1", "g-p-1", true, c.title),
              std::string("[workspace] assignment done for thread t1 workspace_id=g-p-1 success=true") +
                  c.tail);
  }
  EXPECT_EQ(workspace_assignment_log_line("t1", "", false, std::nullopt),
            "[workspace] assignment done for thread t1 workspace_id= success=false native_title=None");
}

TEST_F(Workspace, TheAssignmentAnswerEmitsItsEventAndStoresNothing) {
  ::testing::internal::CaptureStdout();
  // Neither call passes a service, so no thread is looked up and even "nobody" gets its event.
  ASSERT_TRUE(workspace_assignment_done(app, "gpt", "", false, std::nullopt).ok());
  ASSERT_TRUE(workspace_assignment_done(app, "nobody", "g-p-1", true, std::string("Trip")).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("assignment done for thread gpt workspace_id= success=false native_title=None\n"),
            std::string::npos);
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "workspace-assignment-done");
  EXPECT_EQ(events[0].label, kWorkspaceLabel);
  EXPECT_EQ(dump_compact(events[0].payload),
            "{\"native_title\":null,\"success\":false,\"thread_id\":\"gpt\",\"workspace_id\":\"\"}");
  EXPECT_EQ(events[1].payload["native_title"], "Trip");
  EXPECT_EQ(column("workspace_id", "gpt"), "<null>");
}

// A provider page used to be able to write the workspace fields of any thread, and announce
// assignments for them, including the other provider's threads.
TEST_F(Workspace, AProviderWindowActsOnlyOnItsOwnServicesThreads) {
  struct Case {
    const char* window;
    const char* thread;
    const char* error;  // empty: allowed
  };
  const Case cases[] = {
      {kChatgptLabel, "gpt", ""},
      {kClaudeLabel, "cl", ""},
      {kWorkspaceLabel, "cl", ""},
      {kChatgptLabel, "cl", "thread cl is not a chatgpt thread"},
      {kClaudeLabel, "gpt", "thread gpt is not a claude thread"},
      {kClaudeLabel, "nobody", "thread nobody is not a claude thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " on " + c.thread);
    // Clears the fields on every thread, so a row written by an earlier case cannot satisfy the
    // count below.
    exec("UPDATE threads SET workspace_id = NULL, workspace_name = NULL, workspace_origin = NULL");
    platform.clear_emitted();
    auto scope = caller_service_scope(CallOrigin{c.window, true, "", ""});
    ASSERT_TRUE(scope.ok());
    std::vector<Status> results;
    results.push_back(set_workspace_id(db_path, c.thread, "p-1", *scope));
    results.push_back(set_workspace_name(db_path, c.thread, "Name", *scope));
    results.push_back(set_workspace_origin(db_path, c.thread, "created", *scope));
    ::testing::internal::CaptureStdout();
    results.push_back(workspace_assignment_done(app, c.thread, "p-1", true, std::nullopt, *scope));
    std::string out = ::testing::internal::GetCapturedStdout();
    for (const Status& r : results) {
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    }
    // An empty error text starts with its terminator, so the first character alone tells whether
    // the case is allowed.
    const bool allowed = !*c.error;
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE workspace_id = 'p-1' AND "
                    "workspace_name = 'Name' AND workspace_origin = 'created'"),
              allowed && std::string(c.thread) != "nobody" ? 1 : 0);
    EXPECT_EQ(platform.emitted().size(), allowed ? 1u : 0u);
    EXPECT_EQ(out.empty(), !allowed);
  }
  // A label of neither kind must give an error, because an empty scope would mean any thread.
  EXPECT_FALSE(caller_service_scope(CallOrigin{"stray", true, "", ""}).ok());
}

}  // namespace

/*
 * Runs two import command bodies against a store holding one thread with one assistant turn, and
 * checks the answers and the events sent to the workspace. The fixture calls the bodies straight
 * from the table with a made-up call origin, so the window label decides who is asking. Database
 * changes made by one call stay for the next within a test, and so do recorded events until they
 * are cleared.
 */
#include <gtest/gtest.h>

#include "core/local_store.hpp"
#include "core/testing/scratch_dir.hpp"
#include "import/bind_import.hpp"
#include "import/tests/bodies_fixture.hpp"
#include "import/row_queries.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The base SetUp must run first: it creates the store and sets the app's data folder, which the
// database path used here depends on.
struct ImportBodies : ImportBodiesFixture {
  void SetUp() override {
    ImportBodiesFixture::SetUp();
    auto db = open_store(app.database_path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                         "VALUES ('t1', 'chatgpt', 'conv-1', 'T', 1);"
                         "INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                         "VALUES ('r1', 't1', 'assistant', '{\"text\":\"Here is the drawing\"}', 5)")
                    .ok());
  }
  // The artifact names its turn by the text "Here is the drawing", the same words as the stored
  // turn r1. Window and service are separate arguments so that a test can make them disagree.
  Result<Json> attach(const std::string& window, const std::string& service) {
    Args a;
    a.set("service", service);
    a.set("remoteThreadId", std::string("conv-1"));
    a.set("artifacts", std::vector<ProviderArtifactInput>{
                           {"Here is the drawing", "<svg>a drawing of a house</svg>", "svg", "m1"}});
    return table.at("attach_provider_artifacts")(app, CallOrigin{window, true, "", ""}, a);
  }
};

}  // namespace

TEST_F(ImportBodies, AttachAnswersTheCountAndTellsTheWorkspace) {
  // The Claude window may not hand over artifacts for chatgpt. The refusal must come before any
  // event is sent.
  auto refused = attach(kClaudeLabel, "chatgpt");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(platform.emitted().empty());

  auto done = attach(kChatgptLabel, "chatgpt");
  ASSERT_TRUE(done.ok()) << done.error();
  // The answer counts updated turns, here r1 alone.
  EXPECT_EQ(*done, Json(1));
  auto events = platform.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "provider-artifacts-updated");
  EXPECT_EQ(events[0].payload, Json({{"thread_id", "t1"}}));

  // The turn has its artifact now: a second hand-over updates nothing and tells no one.
  EXPECT_EQ(*attach(kChatgptLabel, "chatgpt"), Json(0));
  EXPECT_EQ(platform.emitted().size(), 1u);
}

TEST_F(ImportBodies, AnUnreadableCaptureSaysWhatTheStoreKeeps) {
  struct Row {
    const char* remote;
    const char* message;
    const char* told;
  };
  // conv-1 has one stored turn, so the told text gains a sentence with that count. conv-new has no
  // thread in the store, so its message goes out unchanged.
  const Row rows[] = {
      {"conv-1", "No importable turns were returned for this thread.",
       "No importable turns were returned for this thread. Nothing was changed; the 1 stored turn is kept."},
      {"conv-new", "No importable turns were returned for this thread.",
       "No importable turns were returned for this thread."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.remote);
    // Without this the second row would see two events and fail the size check.
    platform.clear_emitted();
    Args a;
    a.set("service", std::string("chatgpt"));
    a.set("remoteThreadId", std::string(r.remote));
    a.set("message", std::string(r.message));
    ASSERT_TRUE(table.at("provider_import_failed")(app, CallOrigin{kChatgptLabel, true, "", ""}, a).ok());
    auto events = platform.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["message"], r.told);
  }
  auto db = open_store(app.database_path);
  // Reporting a failed import leaves the stored turn in place, as the message promises.
  EXPECT_EQ(*count_thread_turns(*db, "t1"), 1);
}

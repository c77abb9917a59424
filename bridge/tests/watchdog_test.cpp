#include "bridge/watchdog.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "bridge/attempts.hpp"
#include "bridge/send.hpp"
#include "commands/providers.hpp"
#include "bridge/tests/bridge_fixture.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

constexpr std::int64_t kStart = 1000000;

// The watchdog's world with a clock that the sleeps move on; what happens "meanwhile" runs
// inside each sleep, so both deadlines are decided in microseconds.
struct Watch : ::testing::Test {
  BridgeDb b;
  std::int64_t clock = kStart;
  std::vector<std::int64_t> sleeps;
  std::vector<std::function<void()>> meanwhile;  // run during the 1st, 2nd sleep
  std::vector<BridgeStatusPayload> events;
  std::vector<std::string> errors;
  int opens = 0;
  int failing_opens = 0;

  WatchdogEnv env() {
    WatchdogEnv e;
    e.open_db = [this]() -> DbResult<Db> {
      ++opens;
      if (failing_opens > 0) {
        --failing_opens;
        return other_db_error("unable to open database file");
      }
      return open_db_at(b.file);
    };
    e.now_ms = [this]() -> Result<std::int64_t> { return clock; };
    e.sleep_ms = [this](std::int64_t ms) {
      sleeps.push_back(ms);
      clock += ms;
      if (sleeps.size() <= meanwhile.size() && meanwhile[sleeps.size() - 1]) meanwhile[sleeps.size() - 1]();
    };
    e.emit = [this](const BridgeStatusPayload& p) { events.push_back(p); };
    e.error_line = [this](const std::string& line) { errors.push_back(line); };
    return e;
  }
  void set_status(const std::string& id, const std::string& status) {
    b.exec("UPDATE send_attempts SET status = '" + status + "' WHERE id = '" + id + "'");
  }
  void run(const std::string& id) { run_send_attempt_watchdog(env(), id); }
};

TEST_F(Watch, AcceptDeadlineFailsAnUnacceptedSendAndAbandonsItsTurn) {
  b.attempt("a1", "sending", "u1", "claude", "thread-7", "earlier");
  b.turn({.id = "u1", .thread_id = "thread-7", .sync_state = "provider_confirmed"});
  run("a1");
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{60000, 150000}));
  EXPECT_EQ(b.status("a1"), "failed");
  EXPECT_EQ(b.attempt_field("a1", "last_error"), kStalledBeforeAcceptMessage);
  EXPECT_EQ(b.attempt_field("a1", "updated_at"), std::to_string(kStart + 60000));
  // Whatever state the turn was in.
  EXPECT_EQ(b.sync_state("u1"), "provider_abandoned");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(result_form(events[0]).dump(),
            Json({{"thread_id", "thread-7"}, {"service", "claude"}, {"status", "stalled_before_accept"},
                  {"message", kStalledBeforeAcceptMessage}, {"attempt_id", "a1"}})
                .dump());
  EXPECT_TRUE(errors.empty());
}

TEST_F(Watch, CompletionDeadlineFailsAnAcceptedSendThatNeverFinished) {
  b.attempt("a1", "sending", "u1");
  b.turn({.id = "u1", .attempt_id = "a1"});
  meanwhile = {[&] { set_status("a1", "accepted"); }, [&] { set_status("a1", "streaming"); }};
  run("a1");
  EXPECT_EQ(b.status("a1"), "failed");
  EXPECT_EQ(b.attempt_field("a1", "last_error"), kStalledAfterAcceptMessage);
  EXPECT_EQ(b.attempt_field("a1", "updated_at"), std::to_string(kStart + 210000));
  EXPECT_EQ(b.sync_state("u1"), "provider_pending");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "stalled_after_accept");
  EXPECT_EQ(events[0].message, std::optional<std::string>(kStalledAfterAcceptMessage));
}

TEST_F(Watch, ASendThatMovedOnInTimeIsLeftAlone) {
  b.attempt("a1", "sending", "u1", "chatgpt", "t1", std::nullopt, 77);
  b.turn({.id = "u1", .attempt_id = "a1"});
  meanwhile = {[&] { set_status("a1", "accepted"); },
               [&] { set_status("a1", "local_final_pending_confirmation"); }};
  run("a1");
  EXPECT_EQ(b.status("a1"), "local_final_pending_confirmation");
  EXPECT_EQ(b.attempt_field("a1", "updated_at"), "77");
  EXPECT_EQ(b.sync_state("u1"), "provider_pending");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(errors.empty());
}

// The user's Stop ends a send before or after the provider took it: neither deadline fails it,
// so its message is never offered for a retry.
TEST_F(Watch, AStoppedSendIsLeftAloneAtBothDeadlines) {
  for (const char* stopped_while : {"sending", "streaming"}) {
    SCOPED_TRACE(stopped_while);
    b.exec("DELETE FROM send_attempts; DELETE FROM turns;");
    events.clear();
    sleeps.clear();
    b.attempt("a1", stopped_while, "u1", "chatgpt", "t1", std::nullopt, 77);
    b.turn({.id = "u1", .attempt_id = "a1"});
    ASSERT_TRUE(mark_send_attempt_stopped(b.db, "a1", "chatgpt", 78).ok());
    run("a1");
    EXPECT_EQ(b.status("a1"), "stopped");
    EXPECT_EQ(b.sync_state("u1"), "provider_pending");
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(Watch, AnUnlinkedAttemptFailsWithoutTouchingTurnsAndAnUnknownOneDoesNothing) {
  b.attempt("a1", "local_pending");
  b.turn({.id = "u1", .attempt_id = "a1"});
  run("a1");
  EXPECT_EQ(b.status("a1"), "failed");
  EXPECT_EQ(b.sync_state("u1"), "provider_pending");
  EXPECT_EQ(events.size(), 1u);

  events.clear();
  sleeps.clear();
  run("ghost");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM send_attempts"), "1");
}

TEST_F(Watch, AFailedCheckIsOneLineAndTheNextCheckStillRuns) {
  b.attempt("a1", "sending");
  failing_opens = 1;
  meanwhile = {nullptr, [&] { set_status("a1", "streaming"); }};
  run("a1");
  EXPECT_EQ(errors, std::vector<std::string>{
                        "[provider-bridge] accept watchdog failed: unable to open database file"});
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(b.status("a1"), "failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "stalled_after_accept");
}

TEST_F(Watch, ARowThatVanishesAfterTheUpdateLeavesNoEvent) {
  b.attempt("a1", "sending", "u1");
  b.turn({.id = "u1", .attempt_id = "a1"});
  b.exec("CREATE TRIGGER vanish AFTER UPDATE ON send_attempts WHEN NEW.status = 'failed' "
         "BEGIN DELETE FROM send_attempts WHERE id = NEW.id; END");
  run("a1");
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "[provider-bridge] accept watchdog failed: Query returned no rows");
  EXPECT_EQ(b.sync_state("u1"), "provider_abandoned");
}

TEST_F(Watch, AStreamingClaudeReplyIsNotFailedAtTheAcceptDeadline) {
  b.attempt("c1", "sending", "u1", "claude");
  b.turn({.id = "u1", .attempt_id = "c1"});
  std::string after_accept_check;
  meanwhile = {[&] { ASSERT_TRUE(note_streamed_reply(b.db, "c1").ok()); },
               [&] {
                 after_accept_check = b.status("c1");
                 ASSERT_TRUE(record_send_attempt_reply(b.db, "c1", "turn_r",
                                                       SendAttemptStatus::local_final_pending_confirmation)
                                 .ok());
               }};
  run("c1");
  EXPECT_EQ(after_accept_check, "streaming");
  EXPECT_EQ(b.status("c1"), "local_final_pending_confirmation");
  EXPECT_EQ(b.sync_state("u1"), "provider_pending");
  EXPECT_TRUE(events.empty());
}

TEST_F(Watch, ALaterCheckOfTheSameDeadlineActsOnlyWhenTheRowCameBack) {
  b.attempt("a1", "sending", "u1");
  b.turn({.id = "u1", .attempt_id = "a1"});
  auto check = [&] {
    return expire_stalled_send_attempt(env(), "a1", {"local_pending", "sending"},
                                       "stalled_before_accept", kStalledBeforeAcceptMessage);
  };
  EXPECT_EQ(*check(), true);
  EXPECT_EQ(*check(), false);
  EXPECT_EQ(events.size(), 1u);
  // A page report moves the failed attempt back to sending: the next check fails it again.
  ASSERT_TRUE(apply_bridge_status(b.db, "a1", "started", std::nullopt).ok());
  b.exec("UPDATE turns SET sync_state = 'provider_pending' WHERE id = 'u1'");
  EXPECT_EQ(*check(), true);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(b.sync_state("u1"), "provider_abandoned");
}

// Two watchdogs of one attempt on real threads, reaching each deadline together: one fails
// the attempt and tells the page, from the main thread; the other finds it failed already.
TEST(WatchThreads, TwoWatchdogsOfOneAttemptEmitOnceOnTheMainThread) {
  BridgeDb b;
  b.attempt("a1", "sending", "u1", "chatgpt", "t1");
  b.turn({.id = "u1", .attempt_id = "a1"});
  FakePlatform platform;
  App app{platform};
  app.data_dir = b.dir.path;

  std::barrier together(2);
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < 2; ++i) {
    WatchdogEnv env = default_watchdog_env(app);
    env.open_db = [&b] { return open_db_at(b.file); };
    env.sleep_ms = [&together](std::int64_t) { together.arrive_and_wait(); };
    env.error_line = [&](const std::string& line) {
      std::lock_guard lock(mu);
      errors.push_back(line);
    };
    env.finished = [&] {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    };
    spawn_send_attempt_watchdog(std::move(env), "a1");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 2; }));
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Handed to the main thread, not sent from the watchdogs.
  EXPECT_TRUE(platform.emitted().empty());
  platform.drain();
  auto sent = platform.emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "workspace-shell");
  EXPECT_EQ(sent[0].event, "provider-bridge-status");
  EXPECT_EQ(sent[0].payload.dump(),
            Json({{"thread_id", "t1"}, {"service", "chatgpt"}, {"status", "stalled_before_accept"},
                  {"message", kStalledBeforeAcceptMessage}, {"attempt_id", "a1"}})
                .dump());
  EXPECT_EQ(b.status("a1"), "failed");
  EXPECT_EQ(b.sync_state("u1"), "provider_abandoned");
  // One log line, in the form of the pages' reports.
  std::ifstream in(b.dir / "bridge.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string(" service=chatgpt thread=t1 attempt=a1 "
                                      "status=stalled_before_accept message=") +
                          kStalledBeforeAcceptMessage),
            std::string::npos)
      << lines[0];
}

}  // namespace

namespace {

// The program's own watchdog world on the fake platform, with the test's clock and no waits:
// an attempt failed at the accept deadline is canceled in its page, so a send script still
// waiting there never presses send; one that was accepted in time is left alone.
TEST(WatchdogPage, TheAcceptDeadlineEndsTheSendInItsPage) {
  BridgeDb b;
  FakePlatform platform;
  App app{platform};
  app.database_path = b.file;
  for (const char* label : {kChatgptLabel, kClaudeLabel}) {
    WindowOptions o;
    o.label = label;
    o.url = "https://provider.example/";
    ASSERT_TRUE(platform.create_window(o).ok());
  }
  b.attempt("stuck", "sending", std::nullopt, "chatgpt", "t1");
  b.attempt("stuck-claude", "sending", std::nullopt, "claude", "c1");
  b.attempt("taken", "accepted", std::nullopt, "chatgpt", "t1");
  WatchdogEnv env = default_watchdog_env(app);
  std::int64_t clock = kStart;
  env.now_ms = [&clock]() -> Result<std::int64_t> { return clock; };
  env.sleep_ms = [&clock](std::int64_t ms) { clock += ms; };
  env.error_line = [](const std::string&) {};
  for (const char* id : {"stuck", "stuck-claude", "taken"}) run_send_attempt_watchdog(env, id);
  platform.drain();
  EXPECT_EQ(platform.window(kChatgptLabel)->evaluated,
            std::vector<std::string>{pending_bridge_cancel_snippet("stuck")});
  EXPECT_EQ(platform.window(kClaudeLabel)->evaluated,
            std::vector<std::string>{pending_bridge_cancel_snippet("stuck-claude")});
  EXPECT_EQ(b.status("stuck"), "failed");
  EXPECT_EQ(b.status("taken"), "failed") << "the completion deadline";
}

}  // namespace

// A provider page that loads anew takes the send script of a reply still coming in with it:
// those sends of its service are settled as taken (never offered again) and told, at once.
TEST(LeftPage, RepliesStillComingInWaitForTheNextImport) {
  BridgeDb b;
  struct Case {
    std::string id, status, service, after;
  };
  const std::vector<Case> cases = {
      {"streaming", "streaming", "chatgpt", "local_final_pending_confirmation"},
      {"accepted", "accepted", "chatgpt", "local_final_pending_confirmation"},
      // Still to go out: the page that loads may be the one it waits for.
      {"sending", "sending", "chatgpt", "sending"},
      {"stopped", "stopped", "chatgpt", "stopped"},
      {"finished", "local_final_pending_confirmation", "chatgpt", "local_final_pending_confirmation"},
      {"other-page", "streaming", "claude", "streaming"},
      // Accepted after the new document loaded: its script runs there.
      {"taken-up-anew", "accepted", "chatgpt", "accepted"},
  };
  for (const auto& c : cases) {
    b.attempt(c.id, c.status, std::nullopt, c.service, "t1", std::nullopt, c.id == "taken-up-anew" ? 4001 : 10);
  }
  auto db = open_db_at(b.file);
  ASSERT_TRUE(db.ok());
  auto events = settle_sends_of_left_page(*db, 5000, "chatgpt", 4000);
  ASSERT_TRUE(events.ok()) << events.error();
  for (const auto& c : cases) EXPECT_EQ(b.status(c.id), c.after) << c.id;
  EXPECT_EQ(b.attempt_field("streaming", "last_error"), kReplyPageReloadedText);
  ASSERT_EQ(events->size(), 2u);
  for (const auto& e : *events) {
    EXPECT_EQ(e.status, "stalled_after_accept");
    EXPECT_EQ(e.thread_id, "t1");
    EXPECT_EQ(e.message.value_or(""), "The ChatGPT page reloaded while the reply was coming in. Syncing the thread for it...");
  }
  // A second load finds nothing more to settle.
  EXPECT_TRUE(settle_sends_of_left_page(*db, 6000, "chatgpt", 4000)->empty());
}

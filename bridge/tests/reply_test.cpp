/*
 * Drives the handling of incoming provider replies against a real store file and a fake platform,
 * checking what is stored, what is emitted and what is refused. A reply arrives as partial
 * streams, final streams or a finish, and the tests follow each into the turns table, the
 * attempt's status and the emitted events. All of them share one seeded thread and attempt, and a
 * clock that moves only when a test sets it. Order matters within a test: a report's outcome
 * depends on what earlier calls stored for the same attempt, on the attempt's status and on the
 * thread still existing.
 */
#include "bridge/reply.hpp"

#include <gtest/gtest.h>

#include "bridge/attempts.hpp"
#include "bridge/reports.hpp"
#include "bridge/tests/bridge_fixture.hpp"
#include "core/threads.hpp"
#include "core/text.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Each test starts with thread t1 bound to conversation conv-1 and its attempt a1 already
// accepted, with no assistant turn stored. The helpers below build reports for exactly that pair,
// so a test about another send must overwrite both the thread and the attempt.
struct Reply : ::testing::Test {
  BridgeDb store;
  FakePlatform platform;
  App app{platform};
  std::int64_t now = 1000;
  // The lambda reads now at the time of each call, so assigning now between two calls moves the
  // time the code under test sees. Turn ids are derived from this time, which is why it has to be
  // fixed for them to be predictable.
  std::function<Result<std::int64_t>()> clock = [this] { return Result<std::int64_t>(now); };

  void SetUp() override {
    app.database_path = store.file;
    store.thread("t1", "chatgpt", "conv-1");
    store.attempt("a1", "accepted", "turn_u1", "chatgpt", "t1");
  }

  // The trailing false marks the stream as not final; final_turn flips only that flag, so the two
  // differ in nothing else.
  StreamedTurn partial(const std::string& text, const std::string& attempt = "a1") {
    return StreamedTurn{"t1", "chatgpt", attempt, text, std::nullopt, std::nullopt, false};
  }
  StreamedTurn final_turn(const std::string& text) {
    auto s = partial(text);
    s.is_final = true;
    return s;
  }
  // Leaves the HTML, node id, remote ids and diagnostics unset, which is the plainest finish a
  // page can send. Tests add only the fields they are about.
  FinishedTurn finish(const std::string& text) {
    FinishedTurn f;
    f.thread_id = "t1";
    f.service = "chatgpt";
    f.attempt_id = "a1";
    f.assistant_text = text;
    return f;
  }
  // (event, status or turn id) in emission order.
  std::vector<std::string> events() {
    // Every event other than the status one is taken to carry a turn with an id, so a test that
    // causes a third kind of event has to extend this loop first.
    std::vector<std::string> out;
    for (const auto& e : platform.emitted()) {
      if (e.event == "provider-bridge-status") out.push_back("status:" + e.payload["status"].get<std::string>());
      else out.push_back("turn:" + e.payload["turn"]["id"].get<std::string>());
    }
    return out;
  }
  // A finish as the page sends it from the rendered message: HTML, node id, diagnostics.
  FinishedTurn rich_finish() {
    auto f = finish("Take the 8.");
    f.assistant_rendered_html = "<p>Take the <b>8</b>.</p>";
    f.source_node_id = "m-a2";
    f.capture_diagnostics = Json{{"source", "dom"}};
    return f;
  }
  // Counts over all threads, not just t1, so a reply stored under the wrong thread shows up too.
  // The count comes back as text, hence the quoted numbers it is compared with.
  std::string assistant_count() { return store.one("SELECT COUNT(*) FROM turns WHERE role = 'assistant'"); }
};

// n counts repetitions of the unit: 1000 of "é" is 1000 characters but 2000 bytes in UTF-8.
std::string chars(std::size_t n, const std::string& unit = "a") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ShrinkGuard, CountsCharactersAndNeedsBothMargins) {
  // A candidate is refused only when it is more than 120 characters shorter and also small in
  // proportion. Against 1000, 880 is a drop of 120 and passes, while 879 is a drop of 121 and is
  // refused. Against 2000, 1850 drops 150 but is still 92.5 percent and passes; 1799 is just under
  // 90 percent and is refused. The 121 against 0 row pins that an empty candidate for so short a
  // text is not refused, though it drops 121.
  struct Case {
    std::size_t stored, candidate;
    bool refused;
  } cases[] = {{1000, 879, true}, {1000, 880, false}, {1000, 800, true},  {1000, 881, false},
               {2000, 1799, true}, {2000, 1850, false}, {121, 0, false},  {100, 1, false}};
  for (const auto& c : cases) {
    // The two-byte unit catches a guard that counts bytes: 1000 against 880 of "é" would look like
    // a drop of 240 and be refused.
    for (const std::string unit : {"a", "é"}) {
      TurnRecord stored;
      // The guard gets the stored text from this JSON alone; the record's other fields keep their
      // defaults.
      stored.content_raw_json = dump_compact(Json{{"text", chars(c.stored, unit)}});
      EXPECT_EQ(is_shorter_reply(stored, chars(c.candidate, unit)), c.refused)
          << c.stored << " vs " << c.candidate << " of " << unit;
    }
  }
}

TEST_F(Reply, APartialIsOnlyEmittedWithTheAttemptIdAsItsTurnId) {
  auto t = stream_provider_bridge_turn(app, partial("Rome in three"), clock);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->id, "a1");
  EXPECT_EQ(events(), (std::vector<std::string>{"turn:a1", "status:streaming"}));
  // The turn is emitted before its status, so index 0 is the turn and index 1 the status. The
  // turn's raw content is JSON held as a string inside the payload and needs a second parse.
  auto payload = platform.emitted()[0].payload;
  EXPECT_EQ(payload["is_final"], false);
  EXPECT_EQ(Json::parse(payload["turn"]["content_raw_json"].get<std::string>())["syncState"], "streaming");
  EXPECT_EQ(platform.emitted()[1].payload["message"], "Receiving reply...");
  EXPECT_EQ(assistant_count(), "0");
  EXPECT_EQ(store.status("a1"), "accepted");
}

TEST_F(Reply, TheFirstStreamedClaudeTextCountsAsAcceptance) {
  store.thread("c1", "claude", "cl-1");
  store.attempt("ac", "sending", "turn_uc", "claude", "c1");
  // partial() fills in t1 and chatgpt, so thread and service are replaced to match the Claude
  // attempt. That attempt starts as sending, which makes the move to streaming visible.
  auto s = partial("Ciao", "ac");
  s.thread_id = "c1";
  s.service = "claude";
  ASSERT_TRUE(stream_provider_bridge_turn(app, s, clock).ok());
  EXPECT_EQ(store.status("ac"), "streaming");
}

TEST_F(Reply, FinalStreamsStoreOneRowAndKeepItsIdAndTime) {
  auto first = stream_provider_bridge_turn(app, final_turn("Day one: the Forum."), clock);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->id, stable_turn_id("t1", "assistant-stream", 1000, "a1"));
  // The id is built from the creation time among other things, so computing it afresh at 2000
  // would give a different one. An unchanged id and created_at show that the stored row was
  // reused, while the thread's last_updated still moves on.
  now = 2000;
  auto second = stream_provider_bridge_turn(app, final_turn("Day one: the Forum. Day two: the Vatican."), clock);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, 1000);
  EXPECT_EQ(assistant_count(), "1");
  EXPECT_EQ(store.one("SELECT last_updated FROM threads WHERE id = 't1'"), "2000");
  EXPECT_EQ(store.status("a1"), "accepted");  // streams never move the attempt
  EXPECT_EQ(events(), (std::vector<std::string>{"turn:" + first->id, "status:stream_final",
                                                "turn:" + first->id, "status:stream_final"}));
}

TEST_F(Reply, TheThreeFinishingRoads) {
  // New reply: nothing stored for the attempt.
  auto made = finish_provider_bridge_turn(app, finish(chars(1000)), clock);
  ASSERT_TRUE(made.ok()) << made.error();
  // With nothing stored for the attempt, the id comes from the thread, the time and the reply
  // text. The later finishes in this test carry other texts and must still end on this id.
  EXPECT_EQ(made->id, stable_turn_id("t1", "assistant", 1000, chars(1000)));
  EXPECT_EQ(store.status("a1"), "local_final_pending_confirmation");
  EXPECT_EQ(store.attempt_field("a1", "local_assistant_turn_id"), made->id);
  EXPECT_EQ(platform.emitted().back().payload["message"], "Reply saved locally.");

  // Much shorter: the stored text stays.
  store.exec("UPDATE send_attempts SET status = 'failed' WHERE id = 'a1'");
  ::testing::internal::CaptureStdout();
  // 879 is 121 characters short of the stored 1000, so the guard keeps the stored text. The call
  // still succeeds and returns the existing turn; the only trace of the dropped text is the logged
  // line with both counts.
  auto kept = finish_provider_bridge_turn(app, finish(chars(879)), clock);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->id, made->id);
  EXPECT_NE(out.find("[provider-bridge] ignored shorter final reply for attempt a1; existing_chars=1000 "
                     "candidate_chars=879"),
            std::string::npos);
  EXPECT_EQ(Json::parse(store.one("SELECT content_raw_json FROM turns WHERE id = '" + made->id + "'"))["text"],
            chars(1000));
  // The attempt was set to failed just before, so this shows that a finish whose text is ignored
  // still moves the attempt on.
  EXPECT_EQ(store.status("a1"), "local_final_pending_confirmation");

  // Not much shorter: rewritten in place.
  auto rewritten = finish_provider_bridge_turn(app, finish(chars(880)), clock);
  // 880 is exactly 120 short of 1000, the largest drop allowed here, so the text is replaced while
  // the row and its id stay.
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(rewritten->id, made->id);
  auto raw = Json::parse(store.one("SELECT content_raw_json FROM turns WHERE id = '" + made->id + "'"));
  EXPECT_EQ(raw["text"], chars(880));
  EXPECT_EQ(raw["streaming"], false);
  EXPECT_EQ(assistant_count(), "1");
  EXPECT_EQ(platform.emitted().back().payload["message"], "Reply was already saved locally for this send.");
}

TEST_F(Reply, AFinishAfterAFinalStreamOrAFinishRewritesAndTheTurnComesBeforeDone) {
  auto streamed = stream_provider_bridge_turn(app, final_turn("Roma"), clock);
  ASSERT_TRUE(streamed.ok());
  platform.clear_emitted();
  now = 5000;
  // The first pass finishes over the row left by the final stream, the second over the row left by
  // the first pass. Both must keep the streamed id and the creation time of 1000, although the
  // clock now says 5000.
  for (int i = 0; i < 2; ++i) {
    auto f = finish("Roma");
    f.remote_url = "https://chatgpt.com/c/conv-1";
    f.source_node_id = "m-a2";
    auto t = finish_provider_bridge_turn(app, f, clock);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->id, streamed->id);
    EXPECT_EQ(t->created_at, 1000);
  }
  EXPECT_EQ(assistant_count(), "1");
  EXPECT_EQ(store.one("SELECT provider_node_id FROM turns WHERE role = 'assistant'"), "m-a2");
  EXPECT_EQ(events(), (std::vector<std::string>{"turn:" + streamed->id, "status:done",
                                                "turn:" + streamed->id, "status:done"}));
  auto turn_event = platform.emitted()[0].payload;
  EXPECT_EQ(turn_event["is_final"], true);
  EXPECT_EQ(turn_event["attempt_id"], "a1");
  EXPECT_EQ(platform.emitted()[1].payload["message"], "Reply was already saved locally for this send.");
}

TEST_F(Reply, ANewReplyWithoutAttemptOrWithANodeId) {
  auto f = finish("  Hello  ");
  // An attempt id of blanks counts as none, so the reply is stored without touching a1, which
  // stays accepted.
  f.attempt_id = "   ";
  f.remote_url = "https://chatgpt.com/c/conv-1";
  auto t = finish_provider_bridge_turn(app, f, clock);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(store.status("a1"), "accepted");
  EXPECT_EQ(platform.emitted().back().payload["message"], "Reply saved locally from https://chatgpt.com/c/conv-1");

  auto g = finish("Other");
  g.source_node_id = "m-9";
  // One entry is enough to set has_images, even when its address is empty.
  g.image_urls = std::vector<std::string>{""};
  auto u = finish_provider_bridge_turn(app, g, clock);
  ASSERT_TRUE(u.ok());
  // The node id goes into its own column and plays no part in the turn's id, which is still built
  // from the text.
  EXPECT_EQ(u->id, stable_turn_id("t1", "assistant", 1000, "Other"));
  EXPECT_EQ(store.one("SELECT provider_node_id FROM turns WHERE id = '" + u->id + "'"), "m-9");
  EXPECT_EQ(u->has_images, 1);
  // A finish naming the message another send's reply was stored with is refused, and nothing
  // of it is stored.
  store.attempt("a9", "accepted", std::nullopt, "chatgpt", "t1");
  now = 2000;
  const std::string replies = assistant_count();
  auto h = finish("Again");
  h.attempt_id = "a9";
  h.source_node_id = "m-9";
  auto theirs = finish_provider_bridge_turn(app, h, clock);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), kReplyOfAnotherSendText);
  EXPECT_EQ(assistant_count(), replies);
  EXPECT_EQ(store.status("a9"), "accepted");

  // Text made only of whitespace counts as missing, even though the field itself is set.
  EXPECT_EQ(finish_provider_bridge_turn(app, finish(" \n "), clock).error(), "assistant_text is required");
}

// A New Chat's finish naming a conversation another thread holds cannot be its send's (the
// page showed another conversation, or that thread has the reply already): it is refused and
// nothing is stored, the attempt left to its deadline and the next sync. One naming a free
// conversation is stored and binds the New Chat to it.
TEST_F(Reply, AFinishNamingAConversationAnotherThreadHoldsIsRefused) {
  store.thread("t-local", "chatgpt", "local-7", "local");
  store.attempt("al", "accepted", std::nullopt, "chatgpt", "t-local");
  // A New Chat's send starts with no conversation of its own.
  store.exec("UPDATE send_attempts SET remote_thread_id = NULL WHERE id = 'al'");
  // The helper names t1 and a1, so both are replaced. The same request is sent again below with
  // only the conversation changed, which works because the refusal leaves the attempt accepted.
  auto f = finish("Hi there");
  f.thread_id = "t-local";
  f.attempt_id = "al";
  f.remote_thread_id = "conv-1";  // held by t1
  auto t = finish_provider_bridge_turn(app, f, clock);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), kNotTheSendsConversationText);
  EXPECT_EQ(store.status("al"), "accepted");
  EXPECT_EQ(store.one("SELECT remote_thread_id FROM threads WHERE id = 't-local'"), "local-7");
  EXPECT_EQ(store.one("SELECT CAST(COUNT(*) AS TEXT) FROM turns WHERE thread_id = 't-local'"), "0");
  EXPECT_TRUE(platform.emitted().empty());

  // A free conversation id binds the local thread.
  now = 3000;
  // The surrounding blanks are deliberate: the thread must end up bound to the trimmed "conv-new".
  f.remote_thread_id = " conv-new ";
  ASSERT_TRUE(finish_provider_bridge_turn(app, f, clock).ok());
  EXPECT_EQ(store.status("al"), "local_final_pending_confirmation");
  EXPECT_EQ(store.one("SELECT remote_thread_id FROM threads WHERE id = 't-local'"), "conv-new");
  EXPECT_EQ(events().back(), "status:done");
}

}  // namespace

namespace {

// A retry replaced this send: its late stream and finish store nothing, whatever it sends.
TEST_F(Reply, ASupersededSendStoresNoSecondReply) {
  store.exec("UPDATE send_attempts SET status = 'superseded' WHERE id = 'a1'");
  EXPECT_FALSE(stream_provider_bridge_turn(app, partial("Roma"), clock).ok());
  auto streamed = stream_provider_bridge_turn(app, final_turn("Roma"), clock);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), "This send was replaced by a retry; nothing more is stored for it.");
  // The finish has to give the same reason as the stream, so the texts are compared with each
  // other rather than spelled out twice.
  EXPECT_EQ(finish_provider_bridge_turn(app, finish("Roma"), clock).error(), streamed.error());
  EXPECT_EQ(assistant_count(), "0");
  EXPECT_EQ(store.status("a1"), "superseded");
  EXPECT_TRUE(platform.emitted().empty());
}

// The thread deleted while its reply came in: neither its page's reports nor its reply store
// anything, and the thread does not come back as an orphan turn.
TEST_F(Reply, ASendWhoseThreadWasDeletedStoresNothingMore) {
  ASSERT_TRUE(delete_thread_local_copy(store.file, "t1").ok());
  const std::string gone = "This send's thread was deleted; nothing more is stored for it.";
  // Turns answers of different result types into one text, so that a report wrongly taken shows as
  // "accepted" in the failure message.
  auto refusal = [](const auto& answer) { return answer.ok() ? std::string("accepted") : answer.error(); };
  EXPECT_EQ(refusal(stream_provider_bridge_turn(app, partial("Roma"), clock)), gone);
  EXPECT_EQ(refusal(stream_provider_bridge_turn(app, final_turn("Roma"), clock)), gone);
  EXPECT_EQ(refusal(finish_provider_bridge_turn(app, finish("Roma"), clock)), gone);
  EXPECT_EQ(refusal(provider_bridge_status(app, BridgeReport{"t1", "chatgpt", "a1", "streaming", std::nullopt})), gone);
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM turns"), "0");
  // The attempt outlives its thread and still reads accepted, so its status alone would let these
  // reports through; the refusal has to come from the missing thread.
  EXPECT_EQ(store.status("a1"), "accepted");
  EXPECT_TRUE(platform.emitted().empty());
}

// After the finish the lane that lost the race still posts: a partial shows nothing, a final
// stream leaves the finished turn as it is.
TEST_F(Reply, ReportsAfterTheFinishChangeNothing) {
  ASSERT_TRUE(finish_provider_bridge_turn(app, rich_finish(), clock).ok());
  // Joining the JSON and the HTML lets one comparison notice a change in either. In SQLite the
  // join is null if one side is null, so this relies on rich_finish supplying HTML.
  std::string before = store.one("SELECT content_raw_json || content_rendered_html FROM turns WHERE provider_node_id = 'm-a2'");
  platform.clear_emitted();
  EXPECT_EQ(stream_provider_bridge_turn(app, partial("Take the"), clock).error(),
            "This send has finished; its page can no longer report for it.");
  EXPECT_EQ(stream_provider_bridge_turn(app, final_turn("Take the 8. And more"), clock).error(),
            "This send's reply is already stored; a later stream does not replace it.");
  EXPECT_EQ(store.one("SELECT content_raw_json || content_rendered_html FROM turns WHERE provider_node_id = 'm-a2'"), before);
  EXPECT_TRUE(platform.emitted().empty());
  EXPECT_EQ(assistant_count(), "1");
}

// A later finish never downgrades the finished turn: without the page's HTML it keeps the
// stored text and HTML; with HTML it rewrites, keeping the node id and diagnostics it lacks.
TEST_F(Reply, ALaterFinishKeepsTheRichReplyAndItsIds) {
  ASSERT_TRUE(finish_provider_bridge_turn(app, rich_finish(), clock).ok());

  auto plain = finish("Take the 8 to Trastevere.");
  // This text is longer than the stored one, so the shrink guard is not what keeps the old reply;
  // the missing HTML is.
  auto kept = finish_provider_bridge_turn(app, plain, clock);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(store.one("SELECT content_rendered_html FROM turns WHERE provider_node_id = 'm-a2'"), "<p>Take the <b>8</b>.</p>");
  auto raw = Json::parse(store.one("SELECT content_raw_json FROM turns WHERE provider_node_id = 'm-a2'"));
  EXPECT_EQ(raw["text"], "Take the 8.");
  EXPECT_EQ(raw["sourceNodeId"], "m-a2");
  EXPECT_EQ(raw["captureDiagnostics"], (Json{{"source", "dom"}}));

  // Carries HTML but neither node id nor diagnostics, so the values checked below can only come
  // from the first finish.
  auto rich = finish("Take the 8 to Trastevere.");
  rich.assistant_rendered_html = "<p>Take the 8 to <i>Trastevere</i>.</p>";
  ASSERT_TRUE(finish_provider_bridge_turn(app, rich, clock).ok());
  raw = Json::parse(store.one("SELECT content_raw_json FROM turns WHERE provider_node_id = 'm-a2'"));
  EXPECT_EQ(raw["text"], "Take the 8 to Trastevere.");
  EXPECT_EQ(raw["sourceNodeId"], "m-a2");
  EXPECT_EQ(raw["captureDiagnostics"], (Json{{"source", "dom"}}));
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM turns WHERE id = 'm-a2'"), "0");  // the node id is no key
  EXPECT_EQ(store.one("SELECT content_rendered_html FROM turns WHERE provider_node_id = 'm-a2'"),
            "<p>Take the 8 to <i>Trastevere</i>.</p>");
  EXPECT_EQ(assistant_count(), "1");
}

// Two sends whose ids differ only in letter case keep a reply each.
TEST_F(Reply, AttemptIdsDifferingInCaseKeepTheirOwnReplies) {
  store.attempt("A1", "accepted", "turn_u2", "chatgpt", "t1");
  ASSERT_TRUE(finish_provider_bridge_turn(app, finish("First reply"), clock).ok());
  now = 2000;
  auto second = finish("Second reply");
  second.attempt_id = "A1";
  ASSERT_TRUE(finish_provider_bridge_turn(app, second, clock).ok());
  EXPECT_EQ(assistant_count(), "2");
  // Counting each text on its own shows that the second finish did not overwrite the first, as a
  // lookup ignoring case would have made it do.
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM turns WHERE content_raw_json LIKE '%First reply%'"), "1");
  EXPECT_EQ(store.one("SELECT COUNT(*) FROM turns WHERE content_raw_json LIKE '%Second reply%'"), "1");
}

// Stopped: the page may no longer report progress, but the reply the provider kept is stored.
TEST_F(Reply, AStoppedSendStoresTheReplyItsProviderKeptAndStaysStopped) {
  store.exec("UPDATE send_attempts SET status = 'stopped' WHERE id = 'a1'");
  EXPECT_FALSE(stream_provider_bridge_turn(app, partial("Take"), clock).ok());
  ASSERT_TRUE(finish_provider_bridge_turn(app, finish("Take the"), clock).ok());
  EXPECT_EQ(assistant_count(), "1");
  // A finish normally moves the attempt to local_final_pending_confirmation; here the reply is
  // stored and the user's stop remains the final status.
  EXPECT_EQ(store.status("a1"), "stopped");
}

}  // namespace

/*
 * Appends user turns to a database made by the fixture and checks both the returned record and the
 * rows left in turns, send_attempts and threads. The clock is a lambda with a fixed time, so turn
 * ids, which hash the thread id, role, milliseconds and HTML, can be computed exactly. Equal turns
 * at an equal time share an id, so tests that append several of them move the time on. The last
 * test needs no database and gives turn_plain_text its records directly.
 */
#include "bridge/user_turn.hpp"

#include <gtest/gtest.h>

#include "bridge/tests/bridge_fixture.hpp"
#include "core/text.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

constexpr std::int64_t kAt = 1700000000123;

// Thread t1 is stored before each test, because an append to a thread id without a row is refused.
struct UserTurn : ::testing::Test {
  BridgeDb b;
  void SetUp() override { b.thread("t1"); }

  static ProviderUserTurnInput input(std::string text = "hello") {
    ProviderUserTurnInput in;
    in.thread_id = "t1";
    in.service = "chatgpt";
    in.role = "user";
    in.plain_text = std::move(text);
    in.attempt_id = "bridge_attempt_1700000000000_k3x9a";
    return in;
  }
  Result<TurnRecord> append(const ProviderUserTurnInput& in, std::int64_t at = kAt) {
    return append_provider_user_turn(b.db, in, [at]() -> Result<std::int64_t> { return at; });
  }
};

// Blanks around the text and the attempt id are cut before anything is built from them, so the id
// hashes the HTML of hello, not of the padded text.
TEST_F(UserTurn, IdRawJsonAndRowAsStored) {
  auto in = input("  hello  ");
  in.attachments = std::vector<BridgeAttachmentInput>{
      {"a.png", "image/png", "data:image/png;base64,AA"}, {"n.txt", "text/plain", "data:,x"}};
  in.attempt_id = " bridge_attempt_1700000000000_k3x9a ";
  ::testing::internal::CaptureStdout();
  auto r = append(in);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();

  std::string html = plain_text_to_html("hello");
  EXPECT_EQ(r->id, "turn_" + sha1_hex("t1:user:1700000000123:" + html));
  EXPECT_EQ(r->content_rendered_html, html);
  // Pins the exact bytes: no spaces, keys in alphabetical order at both levels, and the trimmed
  // attempt id.
  EXPECT_EQ(r->content_raw_json,
            R"({"attachments":[{"dataUrl":"data:image/png;base64,AA","mimeType":"image/png","name":"a.png"},)"
            R"({"dataUrl":"data:,x","mimeType":"text/plain","name":"n.txt"}],)"
            R"("attemptId":"bridge_attempt_1700000000000_k3x9a","syncState":"provider_pending","text":"hello"})");
  EXPECT_EQ(r->created_at, kAt);
  EXPECT_EQ(r->has_images, 1);
  EXPECT_EQ(r->has_artifacts, 0);
  EXPECT_EQ(r->artifact_type, std::nullopt);
  EXPECT_EQ(r->provider_created_at, std::nullopt);

  // Joining NULL with || would make the entire result NULL, hence IFNULL; the two dashes show
  // columns stored as NULL.
  EXPECT_EQ(b.one("SELECT role || '|' || attempt_id || '|' || sync_state || '|' || has_images || '|' || "
                  "IFNULL(artifact_source, '-') || '|' || IFNULL(provider_node_id, '-') FROM turns"),
            "user|bridge_attempt_1700000000000_k3x9a|provider_pending|1|-|-");
  EXPECT_EQ(b.one("SELECT content_raw_json FROM turns"), *r->content_raw_json);
  // The attempt: local_pending, linked to the turn, under the trimmed id.
  EXPECT_EQ(b.status("bridge_attempt_1700000000000_k3x9a"), "local_pending");
  EXPECT_EQ(b.attempt_field("bridge_attempt_1700000000000_k3x9a", "local_user_turn_id"), r->id);
  EXPECT_EQ(b.attempt_field("bridge_attempt_1700000000000_k3x9a", "remote_thread_id"), "<null>");
  EXPECT_EQ(b.one("SELECT last_updated FROM threads WHERE id = 't1'"), std::to_string(kAt));
  EXPECT_EQ(out, "[provider-bridge] linked local user turn " + r->id +
                     " to attempt bridge_attempt_1700000000000_k3x9a\n");
}

// The role is trimmed but the thread id is not: with and without blanks it names two threads, and
// only the padded one gets the new time.
TEST_F(UserTurn, ThreadIdIsStoredAndHashedAsSent) {
  b.thread(" t1 ", "chatgpt", "conv-2");
  auto in = input();
  in.thread_id = " t1 ";
  in.role = " user ";
  auto r = append(in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, stable_turn_id(" t1 ", "user", kAt, plain_text_to_html("hello")));
  EXPECT_EQ(r->thread_id, " t1 ");
  EXPECT_EQ(r->role, "user");
  EXPECT_EQ(b.one("SELECT last_updated FROM threads WHERE id = ' t1 '"), std::to_string(kAt));
  EXPECT_EQ(b.one("SELECT last_updated FROM threads WHERE id = 't1'"), "5");
}

// The flag needs a MIME type that starts with the exact bytes image/, so image/ alone counts while
// Image/png or a leading blank does not. Empty text is accepted.
TEST_F(UserTurn, OnlyAttachmentsAndTheImageTest) {
  struct Case {
    const char* mime;
    int images;
  };
  // The cases share thread, role and empty text, so only the rising clock keeps their turn ids
  // apart.
  std::int64_t at = kAt;
  for (Case c : {Case{"image/png", 1}, Case{"image/", 1}, Case{"Image/png", 0}, Case{"IMAGE/PNG", 0},
                 Case{"image", 0}, Case{"application/image+png", 0}, Case{" image/png", 0}}) {
    auto in = input("");
    in.attachments = std::vector<BridgeAttachmentInput>{{"f", c.mime, "data:,"}};
    auto r = append(in, ++at);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->has_images, c.images) << c.mime;
    Json raw = Json::parse(*r->content_raw_json);
    EXPECT_EQ(raw["text"], "");
    EXPECT_EQ(raw["attachments"].size(), 1u);
  }
}

// A missing or blank state becomes provider_pending, and the ideographic space U+3000 counts as
// blank. Other values are trimmed and kept without a check against known states. Unset attachments
// are written as an empty array.
TEST_F(UserTurn, SyncStateAndMissingAttachments) {
  struct Case {
    std::optional<std::string> given;
    const char* stored;
  };
  std::int64_t at = kAt;
  for (const Case& c : {Case{std::nullopt, "provider_pending"}, Case{"", "provider_pending"},
                        Case{" \t\u3000", "provider_pending"}, Case{" provider_imported ", "provider_imported"},
                        Case{"whatever", "whatever"}}) {
    auto in = input();
    in.sync_state = c.given;
    auto r = append(in, ++at);
    ASSERT_TRUE(r.ok()) << r.error();
    Json raw = Json::parse(*r->content_raw_json);
    EXPECT_EQ(raw["syncState"], c.stored);
    EXPECT_EQ(raw["attachments"], Json::array());
    EXPECT_EQ(b.sync_state(r->id), c.stored);
  }
}

TEST_F(UserTurn, RequiredTextsAreRefusedBeforeAnythingIsStored) {
  // The plus turns each lambda into a plain function pointer; without it the list would hold three
  // different types and the loop could not deduce one.
  for (auto blank_out : {+[](ProviderUserTurnInput& i) { i.thread_id = " "; },
                         +[](ProviderUserTurnInput& i) { i.role = ""; },
                         +[](ProviderUserTurnInput& i) { i.attempt_id = "\n\u00a0"; }}) {
    auto in = input();
    blank_out(in);
    auto r = append(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "thread_id, role, and attempt_id are required");
  }
  // The service is not tested.
  auto in = input();
  in.service = "";
  EXPECT_TRUE(append(in).ok());
  // A count of one also shows that the three refused calls above left no turn behind.
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns"), "1");
}

// The attempt id is not part of the hash, so a new one does not change the turn id. The turn is
// inserted before the attempt is written, so the clash leaves no row for bridge_attempt_2.
TEST_F(UserTurn, TheSameTurnTwiceInOneMillisecondFailsAndStoresNothingMore) {
  ASSERT_TRUE(append(input()).ok());
  auto in = input();
  in.attempt_id = "bridge_attempt_2";
  auto again = append(in);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("UNIQUE constraint failed: turns.id"), std::string::npos) << again.error();
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns"), "1");
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM send_attempts"), "1");
}

// Both attempts are linked to the new turn, but their status differs: accepted is kept, while
// failed goes back to local_pending and loses its error.
TEST_F(UserTurn, AnExistingAttemptIsRelinkedUnderItsStatusRule) {
  b.attempt("bridge_attempt_acc", "accepted", "old_turn");
  b.attempt("bridge_attempt_fail", "failed", "old_turn2", "chatgpt", "t1", "boom");
  auto in = input();
  in.attempt_id = "bridge_attempt_acc";
  auto r1 = append(in);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(b.status("bridge_attempt_acc"), "accepted");
  EXPECT_EQ(b.attempt_field("bridge_attempt_acc", "local_user_turn_id"), r1->id);

  in.attempt_id = "bridge_attempt_fail";
  auto r2 = append(in, kAt + 1);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(b.status("bridge_attempt_fail"), "local_pending");
  EXPECT_EQ(b.attempt_field("bridge_attempt_fail", "last_error"), "<null>");
  EXPECT_EQ(b.attempt_field("bridge_attempt_fail", "local_user_turn_id"), r2->id);
}

// The writes are not undone together. With the attempt refused, the turn remains and the thread
// keeps its old time of 5; with the thread update refused, turn and attempt both remain.
TEST_F(UserTurn, WhatALaterFailingStepLeavesStaysStored) {
  b.exec("CREATE TRIGGER no_attempts BEFORE INSERT ON send_attempts BEGIN SELECT RAISE(ABORT, 'attempts refused'); END");
  auto r = append(input());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "attempts refused");
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns"), "1");
  EXPECT_EQ(b.one("SELECT last_updated FROM threads WHERE id = 't1'"), "5");

  b.exec("DROP TRIGGER no_attempts");
  b.exec("CREATE TRIGGER no_touch BEFORE UPDATE ON threads BEGIN SELECT RAISE(ABORT, 'threads refused'); END");
  // The first turn is still stored, so this call needs a later time to get past the insert and
  // reach the thread update.
  auto r2 = append(input(), kAt + 1);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "threads refused");
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns"), "2");
  EXPECT_EQ(b.status("bridge_attempt_1700000000000_k3x9a"), "local_pending");

  // A thread id that matches no thread is refused before anything is stored.
  b.exec("DROP TRIGGER no_touch");
  auto in = input();
  in.thread_id = "no-such-thread";
  in.attempt_id = "bridge_attempt_1700000000000_gone1";
  auto gone = append(in, kAt + 2);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "thread not found");
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM turns"), "2");
  EXPECT_EQ(b.status("bridge_attempt_1700000000000_gone1"), "<none>");
}

// The text in the raw JSON is tried first, then artifact_source, then the HTML. A source that is
// blank after trimming gives way to the next, and with none left the answer is empty.
TEST(TurnPlainText, FirstRuleThatYieldsText) {
  auto turn = [](std::optional<std::string> raw, std::optional<std::string> source,
                 std::optional<std::string> html) {
    TurnRecord t;
    t.content_raw_json = std::move(raw);
    t.artifact_source = std::move(source);
    t.content_rendered_html = std::move(html);
    return turn_plain_text(t);
  };
  EXPECT_EQ(turn(R"({"text":"  word  "})", "src", "<p>h</p>"), "word");
  EXPECT_EQ(turn(R"({"text":"  "})", "  the source ", "<p>h</p>"), "the source");
  EXPECT_EQ(turn(R"({"text":null})", std::nullopt, " <p>a &amp; b</p> "), "a & b");
  // Broken JSON is passed over without an error. Tags must go before entities are decoded, or the
  // y in angle brackets would be lost as a tag.
  EXPECT_EQ(turn("{broken", "   ", "<div><p>x &lt;y&gt;</p></div>"), "x <y>");
  EXPECT_EQ(turn(R"("text")", std::nullopt, std::nullopt), "");
  EXPECT_EQ(turn(std::nullopt, std::nullopt, "<p> </p>"), "");
  EXPECT_EQ(turn(std::nullopt, std::nullopt, std::nullopt), "");
}

}  // namespace

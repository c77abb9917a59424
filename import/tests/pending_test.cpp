/*
 * Checks how a provider's capture of a conversation settles turns that so far exist only locally,
 * against a database holding one thread, t1. The first half covers a stored assistant reply that
 * the capture's reply may replace, tied to it by node id, by the question before it, or by growth
 * from the same opening line; a replacement also confirms the send attempt the turn names. The
 * second half covers pending turns: a rebuild reads the ones the capture lacks, clears the turns
 * and puts them back, while an import that keeps the stored turns confirms the ones it finds in
 * the capture.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "import/pending.hpp"
#include "import/tests/import_fixture.hpp"
#include "import/turn_text.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// A reply of exactly n characters whose first substantial line is the given one.
std::string reply_of(std::size_t n, const std::string& first_line = "Intro line of the reply") {
  // n has to be at least the first line's length plus one, or the subtraction below wraps around.
  // With the default line of 23 characters and n = 1000, the newline makes 24 and 976 letters
  // follow.
  std::string s = first_line + "\n";
  s += std::string(n - s.size(), 'a');
  return s;
}

// Every test starts from one question, stored with two spaces between its words so that a match on
// it shows white space being evened out, and one attempt that has already failed. The reply is
// added by the test itself.
struct Repair : ImportDb {
  void SetUp() override {
    ImportDb::SetUp();
    add({.id = "q", .role = "user", .raw = raw_text("The  question"), .created_at = 100});
    add_attempt("bridge_attempt_x", "failed", 5);
  }
  // The node id goes into the reply's raw content and not into its node_id field, so a tie by node
  // in these tests rests on the stored JSON.
  void local_reply(const std::string& text, std::optional<std::string> attempt = "bridge_attempt_x",
                   std::string state = "local_final_pending_confirmation",
                   std::optional<std::string> node = std::nullopt) {
    add({.id = "r", .role = "assistant", .raw = raw_text(text, node), .created_at = 200,
         .attempt_id = attempt, .sync_state = state});
  }
  Result<std::optional<TurnRecord>> repair(const std::vector<ProviderImportTurnInput>& turns) {
    return repair_partial_bridge_reply(db, "t1", turns, "json_mapping");
  }
  // An error is recorded as a test failure as well as returned as false, so an EXPECT_FALSE on
  // this cannot pass just because the repair broke.
  bool repaired(const std::vector<ProviderImportTurnInput>& turns) {
    auto r = repair(turns);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->has_value();
  }
};

}  // namespace

// Without a tie, a stored reply of 1000 characters gives way only to one that opens with the same
// line, in either case of letters, and is long enough: 1149 characters are refused, 1150 accepted.
TEST_F(Repair, GrowthBoundary) {
  struct Case {
    std::size_t provider_chars;
    std::string first_line;
    bool repaired;
  };
  const Case cases[] = {
      {1120, "Intro line of the reply", false}, {1149, "Intro line of the reply", false},
      {1150, "Intro line of the reply", true},  {1150, "Another opening line", false},
      {1150, "INTRO line of the REPLY", true},  {1000, "Intro line of the reply", false},
  };
  for (const auto& c : cases) {
    // A repaired row would no longer be the 1000-character pending reply the next case needs, so
    // each case stores it afresh.
    exec("DELETE FROM turns WHERE id = 'r'");
    local_reply(reply_of(1000));
    EXPECT_EQ(char_count(reply_of(1000)), 1000u);
    // Another question before it: no anchor, only the growth rule decides.
    bool done = repaired({cap("user", "Some other question"), cap("assistant", reply_of(c.provider_chars, c.first_line))});
    EXPECT_EQ(done, c.repaired) << c.provider_chars << " " << c.first_line;
  }
}

// The capture is far longer than the stored 16 characters and begins with the same words, yet no
// line in either is substantial enough to compare, so length alone proves nothing.
TEST_F(Repair, ShortLinesNeverGrow) {
  local_reply("short\nlines\nonly");
  EXPECT_FALSE(repaired({cap("user", "other"), cap("assistant", "short\nlines\nonly" + std::string(300, ' ') + "\nmore\nshort")}));
}

// A shared node id is enough even when the question is unrelated and the new text is shorter. The
// blank reply at the end of the capture is passed over, and the text is stored trimmed.
TEST_F(Repair, AnchoredRepairWithAShorterText) {
  local_reply("A long local reply that the provider later shortened", "bridge_attempt_x",
              "local_final_pending_confirmation", "node-r");
  auto provider = cap("assistant", "  Shorter final  ", "node-r");
  provider.created_at = 1700000000789;
  auto r = repair({cap("user", "Unrelated"), provider, cap("assistant", "   ")});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, "r");
  EXPECT_EQ((*r)->content_rendered_html, std::nullopt);
  EXPECT_EQ(turn_col("r", "sync_state"), "provider_confirmed");
  EXPECT_EQ(turn_col("r", "provider_node_id"), "node-r");
  EXPECT_EQ(turn_col("r", "provider_created_at"), "1700000000789.0");
  // The provider's time has its own column; the turn keeps its local created_at, and with it its
  // place in the thread.
  EXPECT_EQ(turn_col("r", "created_at"), "200");
  EXPECT_EQ(turn_col("r", "content_raw_json"),
            R"({"imageUrls":[],"providerCreatedAt":1700000000789,"repairedBridgeAttemptId":"bridge_attempt_x","source":"json_mapping","sourceNodeId":"node-r","text":"Shorter final"})");
  EXPECT_EQ((*r)->content_raw_json, turn_col("r", "content_raw_json"));
  // The attempt is confirmed even after it had failed.
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'bridge_attempt_x'"), "confirmed");
  EXPECT_EQ(value("SELECT local_assistant_turn_id FROM send_attempts WHERE id = 'bridge_attempt_x'"), "r");
}

// The page's rendered messages read while the reply was still streaming, posted once it was
// stored whole: the capture's reply is the start of the stored one and never replaces it.
TEST_F(Repair, ACaptureReadMidStreamNeverShortensTheStoredReply) {
  struct Case {
    const char* name;
    std::optional<std::string> node;  // the capture's reply node, tied to the stored one
    const char* question;
  };
  const Case cases[] = {
      {"by its node", "node-r", "Unrelated"},
      {"by its question", std::nullopt, "The question"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM turns WHERE id = 'r'");
    // The whole reply at the end of the first case confirms the attempt, so it is set back here;
    // otherwise the second case could not show that the partial capture leaves it alone.
    exec("UPDATE send_attempts SET status = 'local_final_pending_confirmation'");
    local_reply("Fixture reply to: q. It has a first part, a second part and an end.", "bridge_attempt_x",
                "local_final_pending_confirmation", "node-r");
    // The capture has two spaces before "It" where the stored reply has one, so the test for a
    // mere beginning must not depend on white space.
    EXPECT_FALSE(repaired({cap("user", c.question), cap("assistant", "Fixture reply to: q.  It", c.node)})) << c.name;
    EXPECT_EQ(turn_col("r", "sync_state"), "local_final_pending_confirmation") << c.name;
    EXPECT_NE(turn_col("r", "content_raw_json").find("and an end."), std::string::npos) << c.name;
    EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'bridge_attempt_x'"),
              "local_final_pending_confirmation") << c.name;
    // The whole reply, as the provider keeps it, still confirms it.
    EXPECT_TRUE(repaired({cap("user", c.question),
                          cap("assistant", "Fixture reply to: q. It has a first part, a second part and an end!", c.node)}))
        << c.name;
  }
}

// The question matches although its white space differs from the stored one, and that alone lets
// "complete reply" replace "partial": there is no node id and no common first line.
TEST_F(Repair, TheQuestionAnchor) {
  local_reply("partial");
  auto provider = cap("assistant", "complete reply");
  provider.rendered_html = "<p>complete reply</p>";
  provider.image_urls = std::vector<std::string>{"img"};
  auto r = repair({cap("user", "\nThe question "), provider});
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->content_rendered_html, "<p>complete reply</p>");
  EXPECT_EQ((*r)->has_images, 1);
  EXPECT_EQ(turn_col("r", "provider_node_id"), "");  // not NULL
  EXPECT_NE(turn_col("r", "content_raw_json").find(R"("sourceNodeId":"")"), std::string::npos);
}

// Each case fails for a reason of its own. An imported reply without an attempt is left alone even
// with its question matched and far more text; a reply equal but for its edges brings nothing new;
// and the question, unlike a first line in the growth rule, must match in upper and lower case.
TEST_F(Repair, CasesThatRepairNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> attempt;
    std::string state;
    std::vector<ProviderImportTurnInput> turns;
  };
  const std::vector<Case> cases = {
      {"not bridged", std::nullopt, "provider_imported", {cap("user", "The question"), cap("assistant", reply_of(2000))}},
      {"empty capture", "bridge_attempt_x", "streaming", {}},
      {"blank replies", "bridge_attempt_x", "streaming", {cap("user", "The question"), cap("assistant", " \n")}},
      {"only edge white space", "bridge_attempt_x", "streaming", {cap("user", "The question"), cap("assistant", "\n partial  ")}},
      {"question in another case", "bridge_attempt_x", "streaming", {cap("user", "the question"), cap("assistant", "longer reply")}},
      {"no attempt, pending state, no tie", std::nullopt, "provider_pending", {cap("user", "x"), cap("assistant", "other")}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM turns WHERE id = 'r'");
    local_reply("partial", c.attempt, c.state);
    EXPECT_FALSE(repaired(c.turns)) << c.name;
    EXPECT_EQ(turn_col("r", "sync_state"), c.state) << c.name;
  }
  // The attempt still stands as SetUp left it, so none of the refused captures touched it.
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'bridge_attempt_x'"), "failed");
  exec("DELETE FROM turns WHERE id = 'r'");
  EXPECT_FALSE(repaired({cap("user", "The question"), cap("assistant", reply_of(2000))}));  // no reply
}

// The streaming state alone makes a reply open to repair. The attempt is found through the turn's
// attempt id, so with none the failed one in the same thread stays failed.
TEST_F(Repair, WithoutAttemptIdNoAttemptChanges) {
  local_reply("partial", std::nullopt, "streaming");
  EXPECT_TRUE(repaired({cap("user", "The question"), cap("assistant", "complete")}));
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'bridge_attempt_x'"), "failed");
}

TEST_F(Repair, AMalformedStoredTurnIsAnObjectWithoutFields) {
  local_reply("partial");
  exec("UPDATE turns SET content_raw_json = '{broken', content_rendered_html = '<p>partial</p>' WHERE id = 'r'");
  // This unreadable question lies between the readable one at 100 and the reply at 200, and must
  // not stop the repair.
  add({.id = "q2", .role = "user", .raw = "{also broken", .created_at = 150});
  EXPECT_TRUE(repaired({cap("user", "The question"), cap("assistant", "complete")}));
}

namespace {

// The turns cover the cases that matter: p1 and p4 have text a capture can carry, p2 was abandoned
// and has every optional field filled, p3 is blank, and c1 repeats p2's text but is already
// confirmed.
struct Pending : ImportDb {
  void SetUp() override {
    ImportDb::SetUp();
    add({.id = "p1", .role = "user", .raw = raw_text("carried   by the capture"), .created_at = 10,
         .attempt_id = "bridge_attempt_1", .sync_state = "provider_pending"});
    add({.id = "p2", .role = "user", .raw = raw_text("only local"), .created_at = 20, .html = "<p>only local</p>",
         .has_images = 1, .attempt_id = "bridge_attempt_2", .sync_state = "provider_abandoned",
         .node_id = "n-p2", .artifact_type = "html", .artifact_source = "<svg/>"});
    add({.id = "p3", .role = "assistant", .raw = raw_text("  "), .created_at = 30, .sync_state = "provider_pending"});
    add({.id = "p4", .role = "assistant", .raw = raw_text("reply"), .created_at = 40, .sync_state = "provider_pending"});
    add({.id = "c1", .role = "user", .raw = raw_text("only local"), .created_at = 50, .sync_state = "provider_confirmed"});
    exec("UPDATE turns SET provider_created_at = 12 WHERE id = 'p2'");
  }
};

}  // namespace

TEST_F(Pending, LocalOnlyTurnsOfARebuild) {
  // The roles are swapped on purpose: p1 is a user turn and p4 an assistant one, yet both count as
  // carried. For a rebuild the text decides, whatever the role, so that nothing is shown twice.
  std::vector<ProviderImportTurnInput> capture = {cap("assistant", "carried by\nthe capture"), cap("user", "reply")};
  auto kept = local_only_pending_turns(db, "t1", capture);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // Only p2 is left: p3 has no text to save, c1 is not pending, and c1 having the same words does
  // not make p2 a duplicate.
  ASSERT_EQ(kept->size(), 1u);
  const PendingLocalTurn& t = (*kept)[0];
  EXPECT_EQ(t.id, "p2");
  EXPECT_EQ(t.text, "only local");
  EXPECT_EQ(t.provider_created_at, 12.0);
  EXPECT_EQ(t.provider_node_id, "n-p2");


  // The kept turns must be read before this, since they are the only copy once the rows are gone.
  exec("DELETE FROM turns");
  EXPECT_EQ(reinsert_local_only_turns(db, "t1", *kept, 1000, 3), 1u);
  // The turn gets a new time past the given base of 1000 instead of its old 20, while its state,
  // attempt and provider time return unchanged. The artifact source is not carried over.
  EXPECT_EQ(turn_col("p2", "created_at"), "1040");
  EXPECT_EQ(turn_col("p2", "sync_state"), "provider_abandoned");
  EXPECT_EQ(turn_col("p2", "attempt_id"), "bridge_attempt_2");
  EXPECT_EQ(turn_col("p2", "content_rendered_html"), "<p>only local</p>");
  EXPECT_EQ(turn_col("p2", "has_images"), "1");
  EXPECT_EQ(turn_col("p2", "provider_created_at"), "12.0");
  EXPECT_EQ(turn_col("p2", "artifact_source"), "<null>");
}

TEST_F(Pending, OddStoredTimesReadAsAbsent) {
  exec("UPDATE turns SET provider_created_at = 'soon' WHERE id = 'p2'");
  auto kept = local_only_pending_turns(db, "t1", {});
  ASSERT_TRUE(kept.ok()) << kept.error();
  // An empty capture carries nothing, so p2 need not be the only turn kept and is looked up by id.
  auto p2 = std::find_if(kept->begin(), kept->end(), [](const auto& t) { return t.id == "p2"; });
  ASSERT_NE(p2, kept->end());
  EXPECT_EQ(p2->provider_created_at, std::nullopt);
}

// Here the role counts, unlike in the rebuild: the assistant turn with p1's words does not confirm
// it.
TEST_F(Pending, ConfirmedOnThePreservedPath) {
  auto first = cap("user", "only  local", "n-first");
  first.created_at = 77;
  auto second = cap("user", "only local", "n-second");
  auto done = confirm_pending_turns_against_capture(
      db, "t1", {cap("assistant", "carried by the capture", "n-wrong-role"), first, second, cap("assistant", "reply")});
  ASSERT_TRUE(done.ok()) << done.error();
  // The two are p2, abandoned until now, and p4. The second capture turn with p2's words confirms
  // nothing more, as c1 was confirmed before.
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(turn_col("p1", "sync_state"), "provider_pending");  // only an assistant turn carries it
  EXPECT_EQ(turn_col("p2", "sync_state"), "provider_confirmed");
  // The first of the two equal turns wins, and its node id replaces the n-p2 stored before.
  EXPECT_EQ(turn_col("p2", "provider_node_id"), "n-first");
  EXPECT_EQ(turn_col("p2", "provider_created_at"), "77.0");
  EXPECT_EQ(turn_col("p4", "sync_state"), "provider_confirmed");
  // A capture turn without a node id leaves the column NULL here, where a repaired reply gets an
  // empty string.
  EXPECT_EQ(turn_col("p4", "provider_node_id"), "<null>");
  EXPECT_EQ(turn_col("p3", "sync_state"), "provider_pending");
}

// One unreadable row must not fail the call for the whole thread, on either path; only success is
// checked, not what becomes of the row.
TEST_F(Pending, AMalformedPendingTurnDoesNotBlockTheImport) {
  exec("UPDATE turns SET content_raw_json = '{broken' WHERE id = 'p3'");
  EXPECT_TRUE(local_only_pending_turns(db, "t1", {}).ok());
  EXPECT_TRUE(confirm_pending_turns_against_capture(db, "t1", {cap("user", "x")}).ok());
}

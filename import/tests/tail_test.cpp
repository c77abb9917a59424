/*
 * Checks how a fresh capture of a conversation corrects the last replies already stored. The
 * reconcile call drops turns that are not conversational, lines the rest up with the newest stored
 * turns, counted from the end, and rewrites an assistant reply whose text differs, provided the
 * questions agree. It returns the number of replies rewritten. Lining up from the end is risky
 * when a capture has gaps, so most of the cases here prove that nothing is written when the pairs
 * do not fit.
 */
#include <gtest/gtest.h>

#include "import/tail.hpp"
#include "import/tests/import_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Stored replies start as provider_pending, so a later provider_confirmed can only come from a
// rewrite.
struct Tail : ImportDb {
  // Stored: an older exchange, then the current one (user u, assistant a).
  void store_pair(const std::string& u, const std::string& a, std::int64_t at,
                  const std::string& suffix, std::optional<std::string> user_node = std::nullopt) {
    add({.id = "u" + suffix, .role = "user", .raw = raw_text(u), .created_at = at,
         .node_id = user_node});
    // One millisecond after its question, so that ordering by time keeps the pair in order.
    add({.id = "a" + suffix, .role = "assistant", .raw = raw_text(a), .created_at = at + 1,
         .attempt_id = "bridge_attempt_1", .sync_state = "provider_pending"});
  }
  Result<std::uint64_t> reconcile(const std::vector<ProviderImportTurnInput>& turns) {
    return reconcile_current_conversation_tail(db, "t1", turns, "json_mapping");
  }
};

}  // namespace

TEST_F(Tail, RewritesADifferingReplyAfterAnAgreeingQuestion) {
  store_pair("old q", "old a", 100, "0");
  store_pair("Question   one", "partial", 200, "1");
  auto reply = cap("assistant", "  full reply  ", "node-a1");
  reply.created_at = 1700000000123;
  reply.image_urls = std::vector<std::string>{"https://img/1"};
  reply.rendered_html = "<p>full reply</p>";
  // The system turn and the blank reply are dropped, which leaves two turns to set against u1 and
  // a1. The question agrees because white space is collapsed before comparing, and the reply is
  // stored trimmed.
  auto done = reconcile({cap("system", "ignored"), cap("user", "Question one\n"), cap("assistant", " "), reply});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(turn_col("a1", "sync_state"), "provider_confirmed");
  EXPECT_EQ(turn_col("a1", "provider_node_id"), "node-a1");
  EXPECT_EQ(turn_col("a1", "content_rendered_html"), "<p>full reply</p>");
  EXPECT_EQ(turn_col("a1", "has_images"), "1");
  // The column holds the time as a real number, hence the ".0"; the JSON below keeps it as an
  // integer.
  EXPECT_EQ(turn_col("a1", "provider_created_at"), "1700000000123.0");
  EXPECT_EQ(turn_col("a1", "content_raw_json"),
            R"({"imageUrls":["https://img/1"],"providerCreatedAt":1700000000123,"source":"json_mapping","sourceNodeId":"node-a1","text":"full reply"})");
  EXPECT_EQ(turn_col("a1", "attempt_id"), "bridge_attempt_1");  // kept
  EXPECT_EQ(turn_col("a1", "created_at"), "201");
  EXPECT_EQ(turn_col("a0", "content_raw_json"), raw_text("old a"));
}

// Every case runs against three stored exchanges, numbered 0, 2 and 3, and must return 0 and
// confirm no turn.
TEST_F(Tail, CasesThatWriteNothing) {
  struct Case {
    const char* name;
    std::vector<ProviderImportTurnInput> received;
  };
  // In "missing exchange" the four received turns face u2, a2, u3 and a3. The last question agrees
  // and its reply differs, yet "old q" against "Question two" shows the shift, and that one
  // disagreement stops the last pair from being written too.
  const std::vector<Case> cases = {
      // Roles out of line with the stored user, assistant.
      {"role mismatch", {cap("assistant", "x"), cap("user", "Question one")}},
      // Only the amount of white space differs.
      {"white space", {cap("user", "Question one"), cap("assistant", "the  full\treply\n")}},
      // The capture lacks the middle exchange: each reply would land on its predecessor.
      {"missing exchange", {cap("user", "old q"), cap("assistant", "old a"), cap("user", "Question three"),
                            cap("assistant", "third reply")}},
      // The question before the reply is another one.
      {"other question", {cap("user", "Question two"), cap("assistant", "another reply")}},
      // A reply with no question paired before it.
      {"reply first", {cap("assistant", "another reply")}},
      {"nothing conversational", {cap("system", "s"), cap("user", "  ")}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM turns");
    store_pair("old q", "old a", 100, "0");
    store_pair("Question two", "second reply", 200, "2");
    store_pair("Question three", "third reply", 300, "3");
    // Makes the stored last reply differ from "third reply", so a wrong rewrite would show; it
    // also gives the white space case its matching words.
    exec("UPDATE turns SET content_raw_json = '{\"text\":\"the full reply\"}' WHERE id = 'a3'");
    if (std::string(c.name) == "white space") {
      // Makes this case's question agree, so that only the comparison of the replies can hold back
      // the write.
      exec("UPDATE turns SET content_raw_json = '{\"text\":\"Question one\"}' WHERE id = 'u3'");
    }
    auto done = reconcile(c.received);
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error();
    EXPECT_EQ(*done, 0u) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE sync_state = 'provider_confirmed'"), 0) << c.name;
    EXPECT_EQ(turn_col("a2", "content_raw_json"), raw_text("second reply")) << c.name;
  }
}

TEST_F(Tail, AQuestionTiedByNodeIdAndAReplyWithoutExtras) {
  store_pair("What was asked", "short", 100, "1", "node-u1");
  // The question's text has changed, but the equal node id is enough to tie it to u1.
  auto done = reconcile({cap("user", "What was asked, edited", "node-u1"), cap("assistant", "long reply")});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(turn_col("a1", "content_rendered_html"), "<null>");
  // A missing node id is stored as an empty string, whereas missing HTML and a missing time become
  // NULL.
  EXPECT_EQ(turn_col("a1", "provider_node_id"), "");
  EXPECT_EQ(turn_col("a1", "provider_created_at"), "<null>");
  EXPECT_EQ(turn_col("a1", "has_images"), "0");
  EXPECT_EQ(turn_col("a1", "content_raw_json"),
            R"({"imageUrls":[],"providerCreatedAt":null,"source":"json_mapping","sourceNodeId":"","text":"long reply"})");
  EXPECT_EQ(turn_col("u1", "content_raw_json"), raw_text("What was asked"));  // users never rewritten
}

TEST_F(Tail, FewerStoredTurnsThanReceived) {
  store_pair("q", "a", 100, "1");
  // Four turns arrive for two stored ones. The last question matches and its reply differs, but
  // with more received than stored nothing is rewritten.
  auto done = reconcile({cap("user", "q0"), cap("assistant", "a0"), cap("user", "q"), cap("assistant", "b")});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, 0u);
}

/*
 * Runs append_new_provider_turns against a real database thread and reads the turns table back.
 * Most tests first store five turns with store_five, then hand over a captured list. The append
 * looks for an anchor, the last captured turn that matches a stored one, and inserts the user and
 * assistant turns behind it. Each new row is dated from the newest stored turn plus 10 ms for each
 * position after the anchor. The helper appended() sees only rows later than 5000, so its result
 * means something only while the stored turns end there.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "import/append.hpp"
#include "import/tests/import_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct Append : ImportDb {
  // Five stored turns ending in user U and assistant A; the newest at 5000.
  void store_five(bool with_nodes = false) {
    // Without with_nodes every stored turn stays unlinked, which leaves text as the only way to
    // find an anchor.
    auto node = [&](const char* n) { return with_nodes ? std::optional<std::string>(n) : std::nullopt; };
    add({.id = "s1", .role = "user", .raw = raw_text("q1"), .created_at = 1000, .node_id = node("n1")});
    add({.id = "s2", .role = "assistant", .raw = raw_text("r1"), .created_at = 2000, .node_id = node("n2")});
    add({.id = "s3", .role = "user", .raw = raw_text("q2"), .created_at = 3000, .node_id = node("n3")});
    add({.id = "s4", .role = "user", .raw = raw_text("U"), .created_at = 4000, .node_id = node("n4")});
    add({.id = "s5", .role = "assistant", .raw = raw_text("A"), .created_at = 5000, .node_id = node("n5")});
  }
  // Thread and source are fixed here; the source string comes back as the "source" member of the
  // stored raw JSON.
  Result<std::uint32_t> append(const std::vector<ProviderImportTurnInput>& turns) {
    return append_new_provider_turns(db, "t1", turns, "json_mapping");
  }
  // The (created_at, role, text) of the turns after 5000, oldest first.
  std::vector<std::string> appended() {
    std::vector<std::string> out;
    // Joining time, role and text into one string lets a single comparison check placement, order
    // and content together.
    auto st = db.prepare("SELECT created_at || ' ' || role || ' ' || json_extract(content_raw_json, '$.text') "
                         "FROM turns WHERE created_at > 5000 ORDER BY created_at");
    while (st && *st->step()) out.push_back(*st->text(0));
    return out;
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(Append, NothingToAppend) {
  // This call has to come before store_five, because it needs the thread while it is still empty.
  EXPECT_EQ(*append({cap("user", "U"), cap("assistant", "new")}), 0u);  // no stored turns
  store_five();
  EXPECT_EQ(*append({}), 0u);
  // A capture that shares no turn with the store cannot be placed, so none of it is appended,
  // rather than all of it.
  EXPECT_EQ(*append({cap("user", "never"), cap("assistant", "seen")}), 0u);  // no anchor
  // "A" matches s5 but sits at the end of the capture, so no turn follows it; the unknown "x"
  // before it is not inserted either.
  EXPECT_EQ(*append({cap("user", "x"), cap("assistant", "A")}), 0u);        // anchor is last
  EXPECT_TRUE(appended().empty());
}

TEST_F(Append, PositionsAfterTheAnchorCountSkippedTurns) {
  store_five();
  // The anchor "A" is at index 1. The tool turn takes 5010, "Assistant" 5020 because roles are
  // compared with their letter case, and the blank user turn 5030. None of the three is stored,
  // yet their places are used up, so U2 lands on 5040 and A2 on 5050.
  auto done = append({cap("user", "U"), cap("assistant", "A"), cap("tool", "t"), cap("Assistant", "case"),
                      cap("user", " \n"), cap("user", "U2"), cap("assistant", " A2 ")});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(appended(), (V{"5040 user U2", "5050 assistant A2"}));
  // Appended rows come from the provider, so they are confirmed from the start and belong to no
  // local send attempt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE created_at > 5000 AND sync_state = 'provider_confirmed' "
                  "AND attempt_id IS NULL AND has_artifacts = 0 AND artifact_source IS NULL"),
            2);
}

TEST_F(Append, PlusTenAndTwentyWithTheirColumns) {
  store_five();
  auto u2 = cap("user", "U2");
  // Blank HTML counts as none: the column becomes NULL and the turn's id is derived from the plain
  // text.
  u2.rendered_html = "  ";
  auto a2 = cap("assistant", " A2 ", "node-a2");
  a2.rendered_html = "<p>A2</p>";
  // The provider's own time is kept in the raw JSON only as data; the row is still placed at 5020,
  // from its position.
  a2.created_at = 1700000000456;
  a2.image_urls = std::vector<std::string>{"img"};
  ASSERT_EQ(*append({cap("user", "U"), cap("assistant", "A"), u2, a2}), 2u);
  EXPECT_EQ(appended(), (V{"5010 user U2", "5020 assistant A2"}));

  // The id depends on thread, role, placed time and content, where content is the rendered HTML if
  // there is some and the trimmed text otherwise.
  const std::string u2_id = stable_turn_id("t1", "user", 5010, "U2");
  const std::string a2_id = stable_turn_id("t1", "assistant", 5020, "<p>A2</p>");
  EXPECT_EQ(turn_col(u2_id, "content_rendered_html"), "<null>");
  // A missing node id is stored as an empty string, while missing HTML and a missing provider time
  // are NULL.
  EXPECT_EQ(turn_col(u2_id, "provider_node_id"), "");
  EXPECT_EQ(turn_col(u2_id, "provider_created_at"), "<null>");
  EXPECT_EQ(turn_col(u2_id, "has_images"), "0");
  EXPECT_EQ(turn_col(u2_id, "content_raw_json"),
            R"({"imageUrls":[],"providerCreatedAt":null,"source":"json_mapping","sourceNodeId":"","text":"U2"})");
  EXPECT_EQ(turn_col(a2_id, "content_rendered_html"), "<p>A2</p>");
  EXPECT_EQ(turn_col(a2_id, "provider_node_id"), "node-a2");
  EXPECT_EQ(turn_col(a2_id, "has_images"), "1");
  EXPECT_EQ(turn_col(a2_id, "content_raw_json"),
            R"({"imageUrls":["img"],"providerCreatedAt":1700000000456,"source":"json_mapping","sourceNodeId":"node-a2","text":"A2"})");
}

TEST_F(Append, TheAnchorIsTheLastStoredMatchWhateverItsRole) {
  store_five();
  // "q2" is stored as s3 at 3000, but the new rows start at 5010: the anchor decides which turns
  // are new, the newest stored turn decides their times. "new 1" and "new 2" stand before the
  // anchor and are left out.
  ASSERT_EQ(*append({cap("user", "new 1"), cap("assistant", "new 2"), cap("user", "q2"),
                     cap("assistant", "new 4"), cap("user", "new 5")}),
            2u);
  EXPECT_EQ(appended(), (V{"5010 assistant new 4", "5020 user new 5"}));
  // Two equal turns after the anchor are both appended, 10 ms apart, with their own ids.
  exec("DELETE FROM turns WHERE created_at > 5000");
  // The placed time is part of the id, so equal role and text at 5010 and 5020 cannot collide.
  ASSERT_EQ(*append({cap("assistant", "A"), cap("user", "same"), cap("user", "same")}), 2u);
  EXPECT_EQ(appended(), (V{"5010 user same", "5020 user same"}));
}

TEST_F(Append, NodeIdsBeforeTexts) {
  struct Case {
    const char* name;
    bool stored_nodes;
    ProviderImportTurnInput anchor;
    bool is_anchor;
  };
  const Case cases[] = {
      // The store has node ids: an unknown node id is matched only against unlinked turns.
      {"unknown node, store linked", true, cap("assistant", "A", "n-other"), false},
      {"known node, other text", true, cap("assistant", "changed", "n5"), true},
      {"no node, store linked", true, cap("assistant", "A"), true},
      {"unknown node, store unlinked", false, cap("assistant", "A", "n-other"), true},
      {"white space only", false, cap("assistant", " A\n"), true},
      {"letter case", false, cap("assistant", "a"), false},
  };
  for (const auto& c : cases) {
    // A row "after" left from an earlier case would itself become the anchor at the end of the
    // next capture and turn the count to 0.
    exec("DELETE FROM turns");
    store_five(c.stored_nodes);
    // "after" matches no stored turn, so a count of 1 means exactly that the turn before it was
    // taken as the anchor.
    auto done = append({c.anchor, cap("user", "after")});
    ASSERT_TRUE(done.ok()) << c.name;
    EXPECT_EQ(*done, c.is_anchor ? 1u : 0u) << c.name;
  }
  // An unlinked stored turn still matches an unknown node id by its text.
  exec("DELETE FROM turns");
  store_five(true);
  // Only s5 loses its link; the other four keep theirs, which shows that the text rule is decided
  // for each stored turn and not for the whole thread.
  exec("UPDATE turns SET provider_node_id = NULL WHERE id = 's5'");
  EXPECT_EQ(*append({cap("assistant", "A", "n-other"), cap("user", "after")}), 1u);
}

TEST_F(Append, AFailingInsertStopsTheAppendAndKeepsTheEarlierRows) {
  store_five();
  // The trigger refuses the third insert. The rows at 5010 and 5020 remain, "four" is not tried,
  // and SQLite's message reaches the caller inside the error.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON turns WHEN json_extract(NEW.content_raw_json, '$.text') = 'three' "
       "BEGIN SELECT RAISE(ABORT, 'refused third'); END");
  auto done = append({cap("assistant", "A"), cap("user", "one"), cap("assistant", "two"),
                      cap("user", "three"), cap("assistant", "four")});
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("refused third"), std::string::npos) << done.error();
  EXPECT_EQ(appended(), (V{"5010 user one", "5020 assistant two"}));
}

TEST_F(Append, AMalformedStoredTurnDoesNotBlockTheAppend) {
  store_five();
  // The broken row lies between s4 and s5 in time. "A" must still be found as the anchor, which
  // gives one appended turn.
  add({.id = "bad", .role = "user", .raw = "{not json", .created_at = 4500});
  auto done = append({cap("assistant", "A"), cap("user", "after")});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 1u);
}

// The audit row of one import decision: the debug figures read strictly, the newest node id,
// the tail fingerprints and the sorted payload.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "import/audit.hpp"
#include "import/tests/import_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The clock lambda reads clock_ms through this at each call, so a test moves the time by assigning
// clock_ms and makes the clock fail by replacing clock itself. Both must happen before the write
// they are meant for.
struct Audit : ImportDb {
  std::int64_t clock_ms = 1700000000000;
  MsClock clock = [this]() -> Result<std::int64_t> { return clock_ms; };
  Status write(const std::vector<ProviderImportTurnInput>& turns, const Json& debug, bool accepted = true,
               const std::string& reason = "accepted") {
    return record_sync_audit(db, "t1", "conv-1", turns, debug, accepted, reason, clock);
  }
};

}  // namespace

// A figure of the wrong JSON type falls back to its default, an empty string or 0, and is not
// converted. A debug value that is not an object gives the defaults for all four fields.
TEST(AuditDebug, ValuesAreReadOnlyWithTheirOwnTypes) {
  struct Row {
    const char* debug;
    const char* selected_by;
    std::int64_t score, selected, all;
  };
  // The number must be a JSON integer that fits a signed 64-bit field: 2.5, "2" and true give 0,
  // and so does 1e2, since the parser makes it a float although it equals 100.
  // 18446744073709551615 parses as unsigned and is too large, so it gives 0, while
  // 9223372036854775807 is the largest value that fits and is kept.
  const Row rows[] = {
      {"null", "", 0, 0, 0},
      {"[1, 2]", "", 0, 0, 0},
      {"\"branch\"", "", 0, 0, 0},
      {R"({"selectedBy":"dom-fallback","selectedTurns":14,"preview":["a"]})", "dom-fallback", 0, 14, 0},
      {R"({"selectedBy":3,"visibleTailScore":2.5,"selectedTurns":"2","allTurns":true})", "", 0, 0, 0},
      {R"({"selectedBy":"visible-tail-branch","visibleTailScore":-1,"allTurns":1e2})", "visible-tail-branch", -1, 0, 0},
      {R"({"visibleTailScore":18446744073709551615,"allTurns":9223372036854775807})", "", 0, 0, 9223372036854775807},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    AuditDebugValues v = audit_debug_values(Json::parse(row.debug));
    EXPECT_EQ(v.selected_by, row.selected_by);
    EXPECT_EQ(v.visible_tail_score, row.score);
    EXPECT_EQ(v.selected_turns, row.selected);
    EXPECT_EQ(v.all_turns, row.all);
  }
}

// The search runs from the last turn backwards. A turn without an id is passed over, but one that
// carries an empty id ends the search, so the third case answers "" and not "n1". Blanks around an
// id are kept.
TEST(AuditDebug, LastNodeIdIsTheNewestTurnThatCarriesTheKey) {
  EXPECT_EQ(last_source_node_id({}), "");
  EXPECT_EQ(last_source_node_id({cap("user", "a", "n1"), cap("assistant", "b")}), "n1");
  EXPECT_EQ(last_source_node_id({cap("user", "a", "n1"), cap("assistant", "b", "")}), "");
  EXPECT_EQ(last_source_node_id({cap("user", "a", " n1 ")}), " n1 ");
}

TEST_F(Audit, OneRowWithTheFiguresAndTheSortedPayload) {
  const Json debug = Json::parse(R"({"selectedBy":"visible-tail-branch","visibleTailScore":3,"mappingNodes":40,
      "selectedTurns":6,"allTurns":9,"currentBranchTurns":6,"activeBranchTurns":6})");
  std::vector<ProviderImportTurnInput> turns;
  for (int i = 0; i < 7; ++i) turns.push_back(cap(i % 2 ? "assistant" : "user", "text " + std::to_string(i)));
  // Among the seven turns the newest alone has a node id, so "n6" can come from nowhere else.
  turns.back().source_node_id = "n6";
  ASSERT_TRUE(write(turns, debug).ok());

  // With the thread and conversation fixed, the time is the one part of the id that can vary
  // between two audits.
  EXPECT_EQ(value("SELECT id FROM sync_audits"), stable_turn_id("t1", "sync-audit", clock_ms, "conv-1"));
  // The flag accepted is stored as the integer 1. The columns compared here leave out mappingNodes
  // and activeBranchTurns, which are checked in the payload below.
  EXPECT_EQ(value("SELECT thread_id || '|' || remote_thread_id || '|' || created_at || '|' || selected_by || '|' || "
                  "visible_tail_score || '|' || selected_turns || '|' || all_turns || '|' || current_branch_turns || "
                  "'|' || last_source_node_id || '|' || accepted || '|' || reason FROM sync_audits"),
            "t1|conv-1|1700000000000|visible-tail-branch|3|6|9|6|n6|1|accepted");
  std::string hashes;
  // Five turns are fingerprinted, newest first: indexes 6 down to 2, leaving out 0 and 1. Each
  // hash covers role, colon and text, so index 6 hashes "user:text 6".
  for (int i = 6; i >= 2; --i) {
    hashes += std::string(hashes.empty() ? "" : ",") + "\"" + sha1_hex(turns[i].role + ":" + turns[i].plain_text) + "\"";
  }
  // The payload is compared as text, so a changed key order, added whitespace or a missing key
  // fails the test.
  EXPECT_EQ(value("SELECT payload_json FROM sync_audits"),
            R"({"accepted":true,"activeBranchTurns":6,"allTurns":9,"currentBranchTurns":6,"lastSourceNodeId":"n6",)"
            R"("mappingNodes":40,"reason":"accepted","selectedBy":"visible-tail-branch","selectedTurns":6,)"
            R"("tailHashes":[)" + hashes + R"(],"visibleTailScore":3})");
}

TEST_F(Audit, NoDebugAndNoTurnsStillWriteEveryKey) {
  ASSERT_TRUE(write({}, Json(nullptr), false, "rejected_branch_mismatch").ok());
  EXPECT_EQ(value("SELECT payload_json FROM sync_audits"),
            R"({"accepted":false,"activeBranchTurns":0,"allTurns":0,"currentBranchTurns":0,"lastSourceNodeId":"",)"
            R"("mappingNodes":0,"reason":"rejected_branch_mismatch","selectedBy":"","selectedTurns":0,)"
            R"("tailHashes":[],"visibleTailScore":0})");
  // In SQL, joining with NULL makes the whole result NULL, so "||0" also shows that both text
  // columns hold empty strings.
  EXPECT_EQ(value("SELECT selected_by || '|' || last_source_node_id || '|' || accepted FROM sync_audits"), "||0");
}

TEST_F(Audit, FingerprintsTakeTextsExactlyAsCaptured) {
  ASSERT_TRUE(write({cap(" user", "abc ")}, Json(nullptr)).ok());
  EXPECT_EQ(value("SELECT json_extract(payload_json, '$.tailHashes[0]') FROM sync_audits"), sha1_hex(" user:abc "));
  // Trimming the role would give a different hash, so the check above can tell an exact
  // fingerprint from a tidied one.
  EXPECT_NE(sha1_hex(" user:abc "), sha1_hex("user:abc"));
}

// Two decisions on one conversation within a millisecond: the id is made of the time, so the
// second would hit the first's key and its evidence would be lost.
TEST_F(Audit, TwoAuditsInOneMillisecondBothKeepTheirRow) {
  // clock_ms stays the same across the three writes, so each later write meets times that are
  // already taken.
  ASSERT_TRUE(write({cap("user", "a")}, Json(nullptr), false, "rejected_cache_shrink_or_partial").ok());
  ASSERT_TRUE(write({cap("user", "a")}, Json(nullptr), true, "accepted").ok());
  ASSERT_TRUE(write({cap("user", "a")}, Json(nullptr), true, "accepted").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_audits"), 3);
  // The rows land at offsets 0, 1 and 2: a taken time moves on by one millisecond until a free one
  // is found.
  EXPECT_EQ(value("SELECT group_concat(created_at - 1700000000000, ',') FROM "
                  "(SELECT created_at FROM sync_audits ORDER BY created_at)"),
            "0,1,2");
  // The id is made from the moved time, not from the clock's reading, so id and created_at still
  // agree.
  EXPECT_EQ(value("SELECT id FROM sync_audits WHERE created_at = 1700000000001"),
            stable_turn_id("t1", "sync-audit", 1700000000001, "conv-1"));
  // The newest first in the listing is the later decision.
  EXPECT_EQ(value("SELECT reason FROM sync_audits ORDER BY created_at DESC LIMIT 1"), "accepted");
}

TEST_F(Audit, OtherFailuresAreTheDatabasesText) {
  clock_ms = 5;
  // SQLite reports a trigger's abort as a constraint failure, like a duplicate key. It must still
  // come back as an error with the trigger's text, not be answered by trying the next millisecond.
  exec("CREATE TRIGGER no_audit BEFORE INSERT ON sync_audits BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = write({}, Json(nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "disk says no");
  // The trigger is still in place, yet the clock's error is the one returned: the time is read
  // before the insert is tried.
  clock = []() -> Result<std::int64_t> { return fail("clock error: before the epoch"); };
  EXPECT_EQ(write({}, Json(nullptr)).error(), "clock error: before the epoch");
}

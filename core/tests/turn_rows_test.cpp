// The one writer and reader of turn rows, and the LIKE escaper beside them.
#include <gtest/gtest.h>

#include <string>

#include "core/rows.hpp"
#include "core/testing/store_db.hpp"
#include "core/turn_rows.hpp"

namespace orv {
namespace {

using testing::StoreDb;

// The row's own columns and the turn's fields get values other than their defaults, so a column
// the writer drops shows up on reading back. The thread id is fixed, so each test here that stores
// this row creates thread t1 first.
TurnRow full_row(const std::string& id) {
  TurnRow r;
  r.turn.id = id;
  r.turn.thread_id = "t1";
  r.turn.role = "assistant";
  r.turn.content_rendered_html = "<p>hi</p>";
  r.turn.content_raw_json = R"({"text":"hi"})";
  r.turn.artifact_type = "html";
  r.turn.artifact_source = "<b>x</b>";
  r.turn.created_at = 1000;
  r.turn.has_images = 1;
  r.turn.has_artifacts = 1;
  // The half second is exact in binary and prints as written, while a column or bind that cut the
  // time to whole seconds would lose it.
  r.turn.provider_created_at = 1700000000.5;
  r.attempt_id = "bridge_attempt_1";
  r.sync_state = "provider_pending";
  r.provider_node_id = "node-1";
  return r;
}

// A false result from read_first_row becomes nullopt, so a caller learns that no turn came back
// but not why.
std::optional<TurnRecord> read_turn(Db& db, const std::string& id) {
  auto r = read_first_row(db, std::string("SELECT ") + kTurnRecordColumns + " FROM turns WHERE id = ?1",
                          turn_from_row, id);
  if (!r) return std::nullopt;
  return *r;
}

TEST(TurnRows, WhatIsWrittenReadsBackWhole) {
  StoreDb s;
  s.thread("t1", "chatgpt", "conv-1");
  TurnRow row = full_row("a");
  s.turn(row);
  auto back = read_turn(s.db, "a");
  ASSERT_TRUE(back);
  EXPECT_EQ(result_form(*back), result_form(row.turn));
  // These three columns sit on TurnRow beside the turn, so the record compared above cannot show
  // them. In SQL, joining with NULL gives NULL, so one missing value spoils the whole string.
  EXPECT_EQ(s.value("SELECT attempt_id || '|' || sync_state || '|' || provider_node_id FROM turns WHERE id = 'a'"),
            "bridge_attempt_1|provider_pending|node-1");

  // Left unset, the stored columns take the table's defaults.
  TurnRow bare;
  bare.turn.id = "b";
  bare.turn.thread_id = "t1";
  bare.turn.role = "user";
  s.turn(bare);
  EXPECT_EQ(s.value("SELECT sync_state FROM turns WHERE id = 'b'"), "provider_imported");
  // The helper spells SQL NULL as this text, which keeps it apart from an empty string.
  EXPECT_EQ(s.value("SELECT provider_created_at FROM turns WHERE id = 'b'"), "<null>");
  EXPECT_EQ(read_turn(s.db, "b")->provider_created_at, std::nullopt);
}

// Every case gets a fresh store and the same two rows under one id, so the clash rule alone
// accounts for the different outcomes.
TEST(TurnRows, AStoredIdMeetsEachClashRule) {
  struct Case {
    TurnClash clash;
    // This is the success of the call, not a sign of change: keep reports success and leaves the
    // stored row as it was.
    bool written;
    std::string after;  // role | text | created | images | state | node | provider time | attempt | artifact
  } cases[] = {
      {TurnClash::fail, false, "assistant|{\"text\":\"hi\"}|1000|1|provider_pending|node-1|1700000000.5|bridge_attempt_1|html"},
      {TurnClash::keep, true, "assistant|{\"text\":\"hi\"}|1000|1|provider_pending|node-1|1700000000.5|bridge_attempt_1|html"},
      // The artifact, its flag and the attempt stay with the stored row.
      {TurnClash::overwrite, true, "user|{\"text\":\"new\"}|2000|0|provider_confirmed|node-2|5.0|bridge_attempt_1|html"},
  };
  for (const auto& c : cases) {
    StoreDb s;
    s.thread("t1", "chatgpt", "conv-1");
    s.turn(full_row("a"));
    TurnRow again;
    // The image flag, the artifact fields and the attempt are left unset on purpose of the
    // overwrite case: the flag must fall from 1 to 0, while "html" and the first attempt id must
    // survive.
    again.turn = {.id = "a", .thread_id = "t1", .role = "user", .content_raw_json = R"({"text":"new"})",
                  .created_at = 2000, .provider_created_at = 5.0};
    again.sync_state = "provider_confirmed";
    again.provider_node_id = "node-2";
    auto r = insert_turn(s.db, again, c.clash);
    EXPECT_EQ(r.ok(), c.written) << static_cast<int>(c.clash);
    if (!r) {
      EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
    }
    EXPECT_EQ(s.value("SELECT role || '|' || content_raw_json || '|' || created_at || '|' || has_images || '|' || "
                      "sync_state || '|' || provider_node_id || '|' || provider_created_at || '|' || attempt_id || "
                      "'|' || artifact_type FROM turns WHERE id = 'a'"),
              c.after)
        << static_cast<int>(c.clash);
  }
}

// One prepared statement for a batch, with the raw JSON left to SQLite.
TEST(TurnRows, ABatchWriterReusesItsStatementAndMayAssembleTheRawJson) {
  StoreDb s;
  s.thread("t1", "chatgpt", "conv-1");
  // The SQL fragment takes the place of the raw JSON value. Its parameter numbers have to match
  // where write binds its extra arguments: the integer lands in ?15 and the text in ?16.
  auto writer = TurnWriter::prepare(s.db, TurnClash::overwrite, "json_object('n', ?15, 'text', ?16)");
  ASSERT_TRUE(writer.ok()) << db_error_text(writer.error());
  for (int i = 0; i < 3; ++i) {
    TurnRow row;
    row.turn.id = "r" + std::to_string(i);
    row.turn.thread_id = "t1";
    row.turn.role = "user";
    row.turn.created_at = i;
    // The temporary string lives until the end of this full expression, so the view stays valid
    // for the whole write call.
    auto w = writer->write(row, std::int64_t{i}, std::string_view("say \"" + std::to_string(i) + "\""));
    ASSERT_TRUE(w.ok()) << db_error_text(w.error());
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM turns"), 3);
  // The integer stays an unquoted JSON number and json_object escapes the inner quotes, so say "2"
  // is stored with backslashes.
  EXPECT_EQ(s.value("SELECT content_raw_json FROM turns WHERE id = 'r2'"), R"({"n":2,"text":"say \"2\""})");
}

TEST(LikePattern, EscapesLikesOwnCharactersAndWrapsTheText) {
  struct Case {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"plain", "%plain%"},
      {"50%", "%50\\%%"},
      {"a_b", "%a\\_b%"},
      {"back\\slash", "%back\\\\slash%"},
      {"ends\\", "%ends\\\\%"},  // the closing "%" stays a wildcard
      {"", "%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(like_contains_pattern(c.text), c.pattern) << c.text;

  // And in the store, each finds only itself.
  StoreDb s;
  s.exec("CREATE TABLE words(w TEXT); INSERT INTO words VALUES ('50% off'), ('50x off'), ('a_b'), ('axb'), "
         "('back\\slash'), ('backslash')");
  // The first two probes have a near twin in the table. Unescaped, 50% would also match "50x off"
  // and a_b would also match "axb", giving a count of 2.
  for (const char* probe : {"50%", "a_b", "k\\s"}) {
    // The pattern is pasted into the SQL between single quotes, so a probe must not hold one.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM words WHERE w LIKE '" + like_contains_pattern(probe) + "' ESCAPE '\\'"), 1)
        << probe;
  }
}

}  // namespace
}  // namespace orv

/*
 * Compares turn_text with json_extract by running both on the same connection over the same raw
 * values. The helper flattens each outcome, be it a value, NULL or an error, into one string, so
 * failures are compared like any other answer. The loop writes down no expected results: SQLite's
 * answer is the measure for each input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db_file.hpp"
#include "core/sqlite.hpp"
#include "core/testing/scratch_dir.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// What a statement answers for one raw value: its type and bytes, or its error.
std::string answered(Db& db, const std::string& sql, const std::optional<std::string>& raw) {
  auto st = db.prepare(sql);
  if (!st) return "prepare: " + db_error_text(st.error());
  if (raw) {
    (void)st->bind(1, *raw);
  } else {
    (void)st->bind(1, nullptr);
  }
  auto row = st->step();
  if (!row) return "error: " + db_error_text(row.error());
  // The type must be read before the text, because sqlite3_column_text may convert the value and
  // leave its type undefined.
  const int type = sqlite3_column_type(st->handle(), 0);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0));
  // The byte count is asked for after the text conversion, so it fits the converted form. The
  // number 12.5 gives "2:12.5", and NULL gives "5:" with nothing after it.
  return std::to_string(type) + ":" + (bytes ? std::string(bytes, sqlite3_column_bytes(st->handle(), 0)) : "");
}

// A turn's text read by the fast reader answers exactly what SQLite's json_extract answers,
// errors included, for tidy and untidy JSON alike.
TEST(TurnTextFunction, AnswersWhatJsonExtractAnswers) {
  ScratchDir dir;
  auto db = open_db_at(dir / "t.sqlite");
  ASSERT_TRUE(db.ok());
  // The brackets balance, so depth is the only unusual thing here. The array stands before the
  // text member, so a reader meets it first.
  std::string deep = std::string(1500, '[') + std::string(1500, ']');
  std::vector<std::optional<std::string>> raws = {
      std::nullopt,
      R"({"text":"plain words"})",
      R"({"attachments":[],"attemptId":"","syncState":"provider_imported","text":"two\nlines \"quoted\" a\\b a\/b\t"})",
      R"({"text":"caf\u00e9 and \ud83d\ude00"})",
      R"({"text":"lone \ud800 half"})",
      R"({"text":"first","text":"second"})",
      R"({"t\u0065xt":"escaped key","text":"raw key"})",
      R"({"t\u0065xt":"only an escaped key"})",
      R"({"text":{"nested":"object"}})",
      R"({"text":["a",1]})",
      R"({"text":12.5})",
      R"({"text":-7})",
      R"({"text":true})",
      R"({"text":null})",
      R"({"other":"no text"})",
      R"(["text","array root"])",
      R"("a string root")",
      "42",
      "not json",
      "",
      R"({"text":"trailing"} x)",
      R"({"text":"cut)",
      "{\"text\":\"raw\ttab\"}",
      "{\"text\":\"bad \xff byte\"}",
      "{\"text\":\"ünïcödé 数据\"}",
      "  {\"text\" : \"spaced\" }  ",
      R"({"a":)" + deep + R"(,"text":"after deep nesting"})",
      R"({"text":"x","n":1e999})",
      R"({"text":"x","n":123456789012345678901234567890})",
  };
  for (const auto& raw : raws) {
    EXPECT_EQ(answered(*db, "SELECT turn_text(?1)", raw), answered(*db, "SELECT json_extract(?1, '$.text')", raw))
        << (raw ? *raw : "NULL");
  }
  // Numbers and blobs are read as SQLite reads them too.
  auto number = db->prepare("SELECT turn_text(12) IS json_extract(12, '$.text'), "
                            "turn_text(CAST('{\"text\":\"b\"}' AS BLOB)) IS json_extract(CAST('{\"text\":\"b\"}' AS BLOB), '$.text')");
  ASSERT_TRUE(number.ok());
  ASSERT_TRUE(number->step().ok());
  EXPECT_EQ(sqlite3_column_int(number->handle(), 0), 1);
  EXPECT_EQ(sqlite3_column_int(number->handle(), 1), 1);
}

}  // namespace

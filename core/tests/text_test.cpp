/*
 * Pins the exact output of small helpers whose results other code may store or show: turn ids,
 * HTML and plain text conversion, blank tests, clock readings, database error text and message
 * templates. Each test stands alone and shares no state, except that the paragraph cases reuse one
 * wrapper string. Most work as tables of input and exact expected output, so a change of one byte
 * shows up.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/db_error.hpp"
#include "core/text.hpp"

using namespace orv;

namespace {
const std::string kOpen =
    "<div style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;"
    "font-size:15px;color:#e7ece9;line-height:1.7;\">";
}

TEST(StableTurnId, JoinsWithColonsAndHashesSha1) {
  // sha1("t1:user:5:hi")
  EXPECT_EQ(stable_turn_id("t1", "user", 5, "hi"), "turn_" + sha1_hex("t1:user:5:hi"));
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string neg = stable_turn_id("a", "b", -5, "c");
  EXPECT_EQ(neg, "turn_" + sha1_hex("a:b:-5:c"));
  // 45 is the five characters of "turn_" plus the 40 hex digits of a SHA-1.
  ASSERT_EQ(neg.size(), 45u);
  for (char c : neg.substr(5)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// A '<' drops everything up to the next '>', which becomes one space; with no '>' the rest is
// lost, so "1 < 2" gives "1 ". Order matters for entities: "&amp;lt;" ends as "<", yet "&amp;amp;"
// loses only one level.
TEST(DecodeHtmlEntities, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b>c</b>d", "a c d"},   {"x > y", "x   y"},       {"1 < 2", "1 "},
      {"&lt;b&gt;", "<b>"},      {"&amp;lt;", "<"},        {"&amp;amp;", "&amp;"},
      {"&amp;nbsp;", "&nbsp;"},  {"&#160;", "&#160;"},     {"&quot;&#39;", "\"'"},
      {"caf\xc3\xa9 <i>x</i>", "caf\xc3\xa9  x "},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

// Paragraphs split at each "\n\n", read from the left. Three newlines therefore leave one over,
// which becomes the <br> before b, while four make an empty paragraph. A "\r" is kept, so
// "\r\n\r\n" never counts as a split.
TEST(PlainTextToHtml, Table) {
  struct Case {
    std::string in;
    std::string paragraphs;
  } cases[] = {
      {"", "<p></p>"},
      {"\n\n", "<p></p><p></p>"},
      {"a\n\n\n\nb", "<p>a</p><p></p><p>b</p>"},
      {"a\n\n\nb", "<p>a</p><p><br>b</p>"},
      {"a & b\n\nx\ny", "<p>a &amp; b</p><p>x<br>y</p>"},
      {"say \"<hi>\" 'x'", "<p>say \"&lt;hi&gt;\" 'x'</p>"},
      {"a\r\n\r\nb", "<p>a\r<br>\r<br>b</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text_to_html(c.in), kOpen + c.paragraphs + "</div>");
}

TEST(NonBlankText, Table) {
  EXPECT_EQ(non_blank_text(std::string(" \t\n ")), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string("\xc2\xa0")), std::nullopt);          // U+00A0
  EXPECT_EQ(non_blank_text(std::string("\xe3\x80\x80\xe2\x80\xa8")), std::nullopt);
  // Text that isn't blank comes back untrimmed.
  EXPECT_EQ(non_blank_text(std::string(" a ")), std::optional<std::string>(" a "));
  EXPECT_EQ(non_blank_text(std::string("\xe2\x80\x8b")),                      // U+200B
            std::optional<std::string>("\xe2\x80\x8b"));
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_unicode("\xc2\xa0 a b\n"), "a b");
}

TEST(Clock, MillisecondsRoundDownAndRefuseBefore1970) {
  using namespace std::chrono;
  // 1,999,900 microseconds is 1999.9 ms, so rounding to nearest would give 2000.
  auto at = system_clock::time_point(duration_cast<system_clock::duration>(microseconds(1999900)));
  auto ms = ms_since_epoch(at);
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(*ms, 1999);
  auto before = ms_since_epoch(system_clock::time_point(-duration_cast<system_clock::duration>(seconds(1))));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "second time provided was later than self");
  EXPECT_GT(*now_ms(), 1700000000000);
}

TEST(DbErrorText, Table) {
  DbError e;
  e.kind = DbError::Kind::NoRows;
  EXPECT_EQ(db_error_text(e), "Query returned no rows");
  // Resetting keeps one case's fields from leaking into the next.
  e = {};
  e.message = "UNIQUE constraint failed: threads.id";
  EXPECT_EQ(db_error_text(e), "UNIQUE constraint failed: threads.id");
  e = {};
  e.extended_code = 5;
  EXPECT_EQ(db_error_text(e), "Error code 5: database is locked");
  e = {};
  e.kind = DbError::Kind::InvalidColumnType;
  e.stored_type = "Null";
  e.column_index = 2;
  e.column_name = "title";
  EXPECT_EQ(db_error_text(e), "Invalid column type Null at index: 2, name: title");
  e = {};
  e.kind = DbError::Kind::IntegerOutOfRange;
  e.value = 300;
  e.column_index = 1;
  EXPECT_EQ(db_error_text(e), "Integer 300 out of range at index 1");
  e = {};
  e.kind = DbError::Kind::ExecuteReturnedResults;
  EXPECT_EQ(db_error_text(e), "Execute returned results - did you mean to call query?");
}

TEST(Fill, ReplacesInOrder) {
  EXPECT_EQ(fill("invalid args `{}` for command `{}`: {}", {"a", "b", "c"}),
            "invalid args `a` for command `b`: c");
  // An inserted argument isn't scanned again, so its own braces survive.
  EXPECT_EQ(fill("Command {} not found", {"x{}"}), "Command x{} not found");
}

/*
 * Pins down the text rules by which an import compares captured turns with stored ones: white
 * space collapsing, match keys, the first substantial line, the rejection of captures that look
 * incomplete, and fingerprints of the newest turns. All are pure functions, so no database is
 * needed. Small changes here matter, since two texts that stop comparing equal make a known turn
 * look new.
 */
#include <gtest/gtest.h>

#include "import/tail.hpp"
#include "import/tests/import_fixture.hpp"
#include "import/turn_text.hpp"

using namespace orv;
using namespace orv::testing;

TEST(TurnText, CollapseAndMatchKey) {
  // The no-break space and the ideographic space count as white space too; a run of mixed kinds
  // becomes one plain blank.
  EXPECT_EQ(collapse_whitespace("  two\u00a0 words\n\tand\u3000more  "), "two words and more");
  EXPECT_EQ(collapse_whitespace(" \n\t "), "");
  EXPECT_EQ(collapse_whitespace("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(turn_match_key("  user ", "  Hello\nthere "), "user:Hello there");
  EXPECT_EQ(turn_match_key("User", "Hi"), "User:Hi");  // nothing lower-cased
}

TEST(TurnText, FirstSubstantialLine) {
  // Two short lines (CR LF), then two words of 12 letters with trailing blanks.
  EXPECT_EQ(first_substantial_line("ok\r\n\r\nHelloo WORLDS   "), "helloo worlds");
  EXPECT_EQ(first_substantial_line("abcde\nabcd"), std::nullopt);
  // White space does not count towards the minimum of 12 characters: "eleven chars" is 12 long but
  // has only 11 others, so the next line is taken.
  EXPECT_EQ(first_substantial_line("eleven chars\nTwelve chars!"), "twelve chars!");
  EXPECT_EQ(first_substantial_line("abcdefghijk\nABCDEFGHIJKL\n"), "abcdefghijkl");
  // Full Unicode lower-casing, inner white space kept.
  EXPECT_EQ(first_substantial_line("\xc3\x84pfel  UND BIRNEN"), "\xc3\xa4pfel  und birnen");
}

TEST(TurnText, CountRuleBySourceNotService) {
  const std::string claude = kClaudeFewerTurnsText, chatgpt = kChatgptFewerTurnsText,
                    partial = kPartialThreadText, none = "";
  struct Row {
    const char* source;
    std::string fewer, same, more;  // 10 stored: 9, 10 and 11 received
  };
  // The source is compared exactly, so "JSON_MAPPING" and "claude" fall under the general rule.
  // Only "claude-api" and "json_mapping" accept an equal count; the others need more turns than
  // are stored.
  const Row rows[] = {
      {"claude-api", claude, none, none},     {"json_mapping", chatgpt, none, none},
      {"json_messages", chatgpt, partial, none}, {"dom", chatgpt, partial, none},
      {"unknown", chatgpt, partial, none},    {"JSON_MAPPING", chatgpt, partial, none},
      {"claude", chatgpt, partial, none},
  };
  for (const auto& r : rows) {
    auto text = [&](std::int64_t received) {
      return partial_import_rejection(10, received, r.source).value_or("");
    };
    EXPECT_EQ(text(9), r.fewer) << r.source;
    EXPECT_EQ(text(10), r.same) << r.source;
    EXPECT_EQ(text(11), r.more) << r.source;
    // With nothing stored there is nothing to lose, so even an empty capture passes.
    EXPECT_EQ(partial_import_rejection(0, 0, r.source), std::nullopt) << r.source;
    EXPECT_EQ(partial_import_rejection(0, 5, r.source), std::nullopt) << r.source;
  }
}

TEST(TurnText, CaptureViews) {
  std::vector<ProviderImportTurnInput> turns = {
      cap(" user ", "two   words"), cap("User", "x"), cap("system", "sys"),
      cap("assistant", " \n "), cap("assistant", " two words ")};
  // Roles are trimmed but their case is kept, so " user " stays and "User" goes. The result points
  // into the given vector, which must outlive it.
  auto kept = conversational_turns_filter(turns);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], &turns[0]);
  EXPECT_EQ(kept[1], &turns[4]);
}

TEST(TurnText, FingerprintsOfTheTail) {
  // The SHA-1 of the eight bytes "user:abc".
  EXPECT_EQ(hashed_item_id(cap("user", "abc")), "76cfc339e5437f6484367e36c97ce553fa772cbe");
  // Unlike turn_match_key, the hash takes the role untrimmed.
  EXPECT_NE(hashed_item_id(cap(" user", "abc")), hashed_item_id(cap("user", "abc")));

  std::vector<ProviderImportTurnInput> three = {cap("user", "1"), cap("assistant", "2"), cap("user", "3")};
  auto hashes = tail_hashes(three);
  ASSERT_EQ(hashes.size(), 3u);
  // Hashes run from the newest turn back, and at most five are made, as the seven turns below
  // show.
  EXPECT_EQ(hashes[0], hashed_item_id(three[2]));
  std::vector<ProviderImportTurnInput> seven(7, cap("user", "a"));
  seven[6].plain_text = "last";
  EXPECT_EQ(tail_hashes(seven).size(), 5u);
  EXPECT_EQ(tail_hashes(seven)[0], hashed_item_id(seven[6]));
  EXPECT_TRUE(tail_hashes({}).empty());
}

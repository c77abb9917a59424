// Page JSON with a lone surrogate is read, the surrogate becoming U+FFFD; everything else is
// read as a strict reader reads it.
#include <gtest/gtest.h>

#include "core/json_text.hpp"

using namespace orv;

namespace {
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kFace = "\xF0\x9F\x98\x80";  // U+1F600
}  // namespace

TEST(PageJson, LoneSurrogatesBecomeReplacementCharacters) {
  struct Row {
    const char* name;
    std::string text;
    std::string value;  // the "t" member read
  };
  const Row rows[] = {
      {"high escape alone", R"({"t":"ab\uD83D"})", "ab" + kFffd},
      {"high escape before a letter", R"({"t":"\ud83dx"})", kFffd + "x"},
      {"low escape alone", R"({"t":"\uDE00z"})", kFffd + "z"},
      {"two highs, then a pair", R"({"t":"\uD83D\uD83D\uDE00"})", kFffd + kFace},
      {"a whole pair stays", R"({"t":"\uD83D\uDE00"})", kFace},
      {"an escaped backslash before u is no escape", R"({"t":"\\uD83D"})", "\\uD83D"},
      {"raw surrogate bytes", "{\"t\":\"a\xED\xA0\xBD" "b\"}", "a" + kFffd + "b"},
      {"a stray continuation byte", "{\"t\":\"a\x80" "b\"}", "a" + kFffd + "b"},
      {"a cut four-byte sequence", "{\"t\":\"\xF0\x9F\x98\"}", kFffd},
      {"well-formed text unchanged", "{\"t\":\"caf\xC3\xA9 " + kFace + "\"}", "caf\xC3\xA9 " + kFace},
  };
  for (const Row& r : rows) {
    Json v = parse_page_json(r.text);
    ASSERT_TRUE(v.is_object()) << r.name;
    EXPECT_EQ(v["t"].get<std::string>(), r.value) << r.name;
  }
  // Keys and nested strings are read the same way.
  Json nested = parse_page_json(R"({"k\uDC00":[{"x":"\uD800"}]})");
  ASSERT_TRUE(nested.is_object());
  EXPECT_EQ(nested[("k" + kFffd).c_str()][0]["x"].get<std::string>(), kFffd);
}

TEST(PageJson, WhatIsNotJsonStaysRefused) {
  for (const char* text : {"", "{", "{\"t\":\"\\uD83", "{\"t\":\"\\x\"}", "{\"t\":1,}", "nope", "{\"t\":\"a\"} x"}) {
    EXPECT_TRUE(parse_page_json(text).is_discarded()) << text;
  }
  std::string untouched;
  EXPECT_FALSE(replace_lone_surrogates(R"({"t":"plain \uD83D\uDE00"})", untouched));
  EXPECT_TRUE(untouched.empty());
}

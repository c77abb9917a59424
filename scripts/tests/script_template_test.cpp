/*
 * Pins the exact text of literals, the rules for replacing placeholders and the shape of assembled
 * page scripts. The first two tests work on inline strings alone. The last also reads script
 * sources from disk, under ORV_SOURCE_DIR or else the current directory, and compares them with
 * the embedded copies.
 */
#include "scripts/script_template.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scripts/page_scripts.hpp"

namespace orv {
namespace {

// Each pair holds a value and its exact literal. The object with "b" before "a" also pins that
// members keep their insertion order, and the nested "__proto__" shows that the search for that
// key goes below the top level.
TEST(ScriptTemplate, LiteralsAreAsciiJsonThatNoHtmlParserOrScriptCanBreakOutOf) {
  const std::pair<Json, std::string> cases[] = {
      {Json("plain"), R"("plain")"},
      {Json("</script><script>alert(1)</script>"),
       R"("\u003c\/script\u003e\u003cscript\u003ealert(1)\u003c\/script\u003e")"},
      {Json("*/ x /*"), R"("*\/ x \/*")"},
      {Json("<!-- a && b -->"), R"("\u003c!-- a \u0026\u0026 b --\u003e")"},
      {Json("quote \" apostrophe ' backslash \\ line\nbreak\r\t"),
       R"("quote \" apostrophe \u0027 backslash \\ line\nbreak\r\t")"},
      {Json("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {Json("caf\xC3\xA9 \xF0\x9F\x99\x82"), R"("caf\u00e9 \ud83d\ude42")"},
      {Json("`${x}`"), R"("\u0060\u0024{x}\u0060")"},
      {Json(nullptr), "null"},
      {Json(""), R"("")"},
      {Json({{"b", 1}, {"a", Json::array({true, 2.5, "x"})}}), R"({"b":1,"a":[true,2.5,"x"]})"},
      {Json({{"k", Json({{"__proto__", Json({{"polluted", true}})}})}}),
       R"(JSON.parse("{\"k\":{\"__proto__\":{\"polluted\":true}}}"))"},
  };
  for (const auto& [value, literal] : cases) {
    EXPECT_EQ(js_literal(value), literal) << value.dump();
    // A byte of a multi-byte character fails this whether char is signed (negative) or unsigned
    // (0x80 and up).
    for (char c : js_literal(value)) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(static_cast<unsigned char>(c));
    }
  }
  // Text that is not UTF-8 cannot stop a script from being built.
  EXPECT_EQ(js_literal(Json(std::string("a\xFF"))), R"("a\ufffd")");
}

TEST(ScriptTemplate, ReplacesGivenPlaceholdersOnlyAndNeverRescansValues) {
  // ID's value looks like a placeholder itself and must come out unchanged although TOKEN has a
  // value. The name without a value stays, and so do x__ID__ and __ID__x, which are parts of
  // longer identifiers.
  auto out = render_script(
      "const id = __ID__; const t = __TOKEN__; window.__ORVANEL__; x__ID__; __ID__x; __ID__",
      {{"ID", Json("__TOKEN__")}, {"TOKEN", Json("</script>")}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out,
            R"(const id = "__TOKEN__"; const t = "\u003c\/script\u003e"; window.__ORVANEL__; )"
            R"(x__ID__; __ID__x; "__TOKEN__")");

  // Filling '__A__' would give '"x"', a string with extra quotes in it, so all three quote kinds
  // must be refused.
  for (const char* quoted : {"f(\"__A__\")", "f('__A__')", "f(`__A__`)"}) {
    auto refused = render_script(quoted, {{"A", "x"}});
    ASSERT_FALSE(refused.ok()) << quoted;
    EXPECT_EQ(refused.error(), "script template puts __A__ inside a string");
  }

  // A is filled without trouble; the failure comes from the check after the scan, which finds B
  // unused.
  auto missing = render_script("const a = __A__;", {{"A", 1}, {"B", 2}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "script template has no placeholder __B__");
}

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives an
// empty string.
std::string source_file(const std::string& rel) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PageScripts, PiecesAreEmbeddedByteForByteAndWrappedInOneFunction) {
  for (const char* name : {"protocol.js", "token_channel.js", "conversation_check_probe.js"}) {
    std::string on_disk = source_file(std::string("scripts/") + name);
    // Without this, a file missing on disk and a piece missing from the program would both read as
    // empty and compare equal.
    ASSERT_FALSE(on_disk.empty()) << name;
    EXPECT_EQ(script_source(name), on_disk) << name;
  }
  EXPECT_TRUE(script_source("missing.js").empty());

  // resolve_once is not set here, so the options text expected below shows its default, false.
  auto script = build_page_script("postCommand('debug_log', { message: __MESSAGE__ });",
                                  CallOptions{.rejection_log = "[Orvanel] claude artifact invoke failed",
                                              .raw_fallback = false,
                                              .debug_tag = "[claude-artifacts] "},
                                  {{"MESSAGE", Json("hi")}});
  ASSERT_TRUE(script.ok()) << script.error();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(script->rfind("(function () {\n", 0), 0u);
  EXPECT_NE(script->find(R"(const __orvanelCallOptions = {"rejectionLog":"[Orvanel] claude artifact invoke failed","rawFallback":false,"resolveOnce":false,"debugTag":"[claude-artifacts] "};)"),
            std::string::npos);
  EXPECT_NE(script->find(R"(postCommand('debug_log', { message: "hi" });)"), std::string::npos);
  EXPECT_EQ(script->find("answerToken"), std::string::npos);  // no token piece unless asked
  EXPECT_TRUE(script->ends_with("\n})();\n"));

  // The quote and the closing tag in the token show that arguments reach the script through the
  // same escaping as other values.
  auto probe = conversation_check_probe_script("abc-123", "check_\"</script>");
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_NE(probe->find(R"(const conversationId = "abc-123";)"), std::string::npos);
  EXPECT_NE(probe->find(R"(const checkToken = "check_\"\u003c\/script\u003e";)"), std::string::npos);
  EXPECT_NE(probe->find("async function answerToken"), std::string::npos);
}

}  // namespace
}  // namespace orv

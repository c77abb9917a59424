/*
 * Checks how the input readers turn JSON into plain values and records, and the exact wording they
 * give when they refuse. Cases are JSON text, parsed first and then passed to one reader, which
 * returns a result holding either the record or an error text. Most tests are tables of input and
 * expected wording, so a changed message fails as surely as a changed rule. The tests share no
 * state beyond one constant turn, and the result forms, which go the other way, are compared as
 * dumped text.
 */
#include <gtest/gtest.h>

#include "commands/input_reader.hpp"

namespace orv {
namespace {

// Throws on text that is not JSON, so a mistyped case fails its test instead of passing for a
// refusal by a reader.
Json parse(const std::string& text) { return Json::parse(text); }

// Holds just the five required members; attachments and syncState are left out so a test can add
// them.
const char* kTurn =
    R"({"threadId":"t1","service":"chatgpt","role":"user","plainText":"hi","attemptId":"a1"})";

// The text describes the parsed value, not its spelling: 2.50 is shown as 2.5 and 1e3 as 1000.0. A
// whole floating-point number keeps its .0, and the largest unsigned 64-bit integer is still an
// integer.
TEST(FoundText, NamesEachKindOfValue) {
  struct Case {
    const char* json;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"2.50", "floating point `2.5`"},
      {"3.0", "floating point `3.0`"},
      {"1e3", "floating point `1000.0`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_found_text(parse(c.json)), c.found) << c.json;
}

// What counts is how the number is written: 3 is accepted and 3.0 is refused, although they are
// equal. One past INT64_MAX is still an integer, so it is reported as an invalid value and not as
// an invalid type.
TEST(PlainKinds, IntegersRefuseFractionsExponentsAndOverflow) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
    std::int64_t value;
  } cases[] = {
      {"3", "", 3},
      {"-1", "", -1},
      {"-9223372036854775808", "", INT64_MIN},
      {"9223372036854775807", "", INT64_MAX},
      {"3.0", "invalid type: floating point `3.0`, expected i64", 0},
      {"12.5", "invalid type: floating point `12.5`, expected i64", 0},
      {"1e2", "invalid type: floating point `100.0`, expected i64", 0},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", 0},
      {R"("3")", R"(invalid type: string "3", expected i64)", 0},
      {"true", "invalid type: boolean `true`, expected i64", 0},
  };
  for (const auto& c : cases) {
    auto r = read_integer(parse(c.json));
    // Tests the first character of the expected text; an empty string has only its terminator
    // there, which marks an accepted case.
    if (*c.error) {
      // Stops here if the read succeeded, because the next line asks the result for an error.
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, c.value);
    }
  }
}

// In array form the members are found by position: threadId, service, role, plainText,
// attachments, attemptId, syncState. The nested attachment may be an array as well, and an
// optional member that is absent needs a null to hold its place.
TEST(UserTurn, ArrayFormReadsLikeTheObject) {
  auto from_object = read_user_turn_input(parse(
      R"({"threadId":"t","service":"claude","role":"user","plainText":"p",
          "attachments":[{"name":"n","mimeType":"image/png","dataUrl":"data:x"}],
          "attemptId":"a","syncState":null})"));
  auto from_array = read_user_turn_input(parse(
      R"(["t","claude","user","p",[["n","image/png","data:x"]],"a",null])"));
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  // Runs one set of checks over both results by pointer, so the two forms cannot drift apart.
  for (const auto* r : {&*from_object, &*from_array}) {
    EXPECT_EQ(r->thread_id, "t");
    EXPECT_EQ(r->service, "claude");
    EXPECT_EQ(r->plain_text, "p");
    EXPECT_EQ(r->attempt_id, "a");
    EXPECT_FALSE(r->sync_state.has_value());
    // The optional must hold a value before it is dereferenced below.
    ASSERT_TRUE(r->attachments.has_value());
    ASSERT_EQ(r->attachments->size(), 1u);
    EXPECT_EQ((*r->attachments)[0].mime_type, "image/png");
    EXPECT_EQ((*r->attachments)[0].data_url, "data:x");
  }
}

// Too few elements names the record and the length it wants, while too many only says fewer were
// expected. Wrong kinds are reported ahead of missing members: the case with three bad values also
// lacks service, yet the attachments error is the one returned. A required member set to null is a
// wrong kind, not a missing field.
TEST(UserTurn, FailureTexts) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {R"(["t","c","user","p",null,"a"])",
       "invalid length 6, expected struct ProviderUserTurnInput with 7 elements"},
      {R"(["t","c","user","p",null,"a",null,"extra"])",
       "invalid length 8, expected fewer elements in array"},
      {R"(["t","c",null,"p",null,"a",null])", "invalid type: null, expected a string"},
      {R"("abc")", R"(invalid type: string "abc", expected struct ProviderUserTurnInput)"},
      {"null", "invalid type: null, expected struct ProviderUserTurnInput"},
      {"7", "invalid type: integer `7`, expected struct ProviderUserTurnInput"},
      {R"({"threadId":"t","service":"c","role":"user","plainText":"p"})",
       "missing field `attemptId`"},
      {R"({"threadId":"t","service":"c","role":"user","plainText":"p","attemptId":null})",
       "invalid type: null, expected a string"},
      // Several missing: the first in declaration order is named.
      {R"({"service":"c","plainText":"p","attemptId":"a"})", "missing field `threadId`"},
      // Members are examined by key in byte order: attachments before attemptId and threadId,
      // so the bad threadId is never looked at.
      {R"({"threadId":5,"attemptId":6,"attachments":"x"})",
       R"(invalid type: string "x", expected a sequence)"},
      // Keys differing in case or style are not the declared ones.
      {R"({"ThreadId":"t","thread_id":"t","service":"c","role":"u","plainText":"p","attemptId":"a"})",
       "missing field `threadId`"},
      // One bad attachment fails the whole record.
      {R"({"threadId":"t","service":"c","role":"u","plainText":"p","attemptId":"a",
           "attachments":[{"name":"a","mimeType":"m","dataUrl":"d"},{"name":"b","mimeType":"m"}]})",
       "missing field `dataUrl`"},
  };
  // Each case must fail and match the whole message; the JSON is printed on a mismatch because
  // several cases share the same error text.
  for (const auto& c : cases) {
    auto r = read_user_turn_input(parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// A null optional and an omitted one read the same. Unknown members are skipped at both levels, in
// the turn itself and inside its attachment, whatever they contain.
TEST(UserTurn, NullAndMissingOptionalsAreAbsentAndExtrasIgnored) {
  Json with_null = parse(kTurn);
  with_null["syncState"] = nullptr;
  with_null["attachments"] = parse(R"([{"id":9,"size":100,"name":"n","mimeType":"m","dataUrl":"d"}])");
  with_null["extra"] = parse(R"({"deep":[1,2,{"x":null}]})");
  auto a = read_user_turn_input(parse(kTurn));
  auto b = read_user_turn_input(with_null);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->sync_state.has_value());
  EXPECT_FALSE(b->sync_state.has_value());
  EXPECT_FALSE(a->attachments.has_value());
  ASSERT_TRUE(b->attachments.has_value());
  // The outgoing form carries only the three declared members, in order.
  EXPECT_EQ(result_form(*b->attachments).dump(),
            R"([{"name":"n","mimeType":"m","dataUrl":"d"}])");
}

// An empty list is present and empty, not absent, and a negative createdAt is accepted. The
// refusals show that an inner element or member is checked by the same rules as a value on its
// own, with the same wording.
TEST(ImportTurn, MemberKinds) {
  auto ok = read_import_turn_input(parse(
      R"({"role":"assistant","plainText":"x","imageUrls":[],"createdAt":-1,"source":"dom"})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(ok->image_urls.has_value());
  EXPECT_TRUE(ok->image_urls->empty());
  EXPECT_EQ(ok->created_at, -1);
  EXPECT_FALSE(ok->rendered_html.has_value());

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"role":"user","plainText":"x","imageUrls":["a",null]})",
       "invalid type: null, expected a string"},
      {R"({"role":"user","plainText":"x","createdAt":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"role":"user","plainText":"x","createdAt":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"role":"user","plainText":"x","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"role":"user","plainText":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"role":"user","plainText":"x","imageUrls":{}})", "invalid type: map, expected a sequence"},
      {R"(["user","x",null,null,null,null])",
       "invalid length 6, expected struct ProviderImportTurnInput with 7 elements"},
  };
  // Errors name the value found and the kind wanted but not the member, so the role or createdAt
  // at fault does not appear in the text.
  for (const auto& c : cases) {
    auto r = read_import_turn_input(parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// Covers the smaller records and the list readers with the same rules. A thread has four members,
// so five elements are too many.
TEST(OtherRecords, ThreadsArtifactsAndAttachments) {
  auto t = read_thread_input(parse(R"({"remoteThreadId":"r","title":"T","updatedAt":null})"));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->updated_at.has_value());
  EXPECT_EQ(read_thread_input(parse(R"({"remoteThreadId":"r"})")).error(), "missing field `title`");
  EXPECT_EQ(read_thread_input(parse(R"(["r","T",1,null,2])")).error(),
            "invalid length 5, expected fewer elements in array");
  // A single record is not taken as a list of one; the list reader insists on an array.
  EXPECT_EQ(read_thread_list(parse(R"({"remoteThreadId":"r","title":"T"})")).error(),
            "invalid type: map, expected a sequence");

  // The null in third place stands for artifactType, which reads as absent and leaves messageId in
  // fourth place.
  auto a = read_artifact_input(parse(R"(["prefix","<svg/>",null,"m1"])"));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->artifact_type.has_value());
  EXPECT_EQ(a->message_id, "m1");
  EXPECT_EQ(read_artifact_input(parse(R"(["p"])")).error(),
            "invalid length 1, expected struct ProviderArtifactInput with 4 elements");
  EXPECT_EQ(read_artifact_input(parse("false")).error(),
            "invalid type: boolean `false`, expected struct ProviderArtifactInput");

  // An empty array is a record with too few elements, not an empty or default attachment.
  EXPECT_EQ(read_attachment_input(parse("[]")).error(),
            "invalid length 0, expected struct BridgeAttachmentInput with 3 elements");
  // One bad element fails the whole list even though the first is good, and the error is that of
  // the element, without its index.
  EXPECT_EQ(read_attachment_list(parse(R"([{"name":"a","mimeType":"m","dataUrl":"d"},"x"])"))
                .error(),
            R"(invalid type: string "x", expected struct BridgeAttachmentInput)");
}

// The outgoing form uses snake_case names in declared order, unlike the camelCase names read on
// the way in. An absent attempt id stays in the text as null, so the set of keys does not vary.
TEST(ResultForms, RetryTurnRecordKeepsNullAttempt) {
  RetryTurnRecord r{"th", "tu", "claude", "rem", std::nullopt};
  EXPECT_EQ(result_form(r).dump(),
            R"({"thread_id":"th","turn_id":"tu","service":"claude","remote_thread_id":"rem","attempt_id":null})");
  r.attempt_id = "att";
  EXPECT_EQ(result_form(r)["attempt_id"], "att");
}

}  // namespace
}  // namespace orv

#include "bridge/send_context.hpp"

#include <gtest/gtest.h>

#include "bridge/tests/bridge_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

using Texts = std::vector<std::string>;

TEST(RemoteBinding, AsStoredOrTheNoRowError) {
  BridgeDb b;
  b.thread("t1", "chatgpt", " local-123 ", "local");
  auto found = load_thread_remote_binding(b.db, "t1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->remote_thread_id, " local-123 ");
  EXPECT_EQ(found->origin_kind, "local");
  auto missing = load_thread_remote_binding(b.db, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, DbError::Kind::NoRows);
}

TEST(KnownAssistantTexts, EmptyWithoutAssistantTurns) {
  BridgeDb b;
  b.thread("t1");
  b.turn({.id = "u1", .raw = R"({"text":"question"})"});
  EXPECT_EQ(*load_known_assistant_texts(b.db, "t1"), Texts{});
  EXPECT_EQ(*load_known_assistant_texts(b.db, "no-such-thread"), Texts{});
}

TEST(KnownAssistantTexts, EightyNewestRowsAreReadAndEmptyOnesAreNotReplaced) {
  BridgeDb b;
  for (int i = 0; i < 85; ++i) {
    BridgeDb::TurnRow t{.id = "a" + std::to_string(100 + i), .role = "assistant", .created_at = i};
    // The three newest hold nothing in any content column.
    if (i < 82) t.raw = "{\"text\":\"reply " + std::to_string(i) + "\"}";
    b.turn(t);
  }
  auto texts = *load_known_assistant_texts(b.db, "t1");
  ASSERT_EQ(texts.size(), 77u);
  EXPECT_EQ(texts.front(), "reply 81");  // the 4th newest
  EXPECT_EQ(texts.back(), "reply 5");    // the 80th newest
}

TEST(KnownAssistantTexts, EachRowByTheTextRule) {
  BridgeDb b;
  auto add = [&](const std::string& id, std::int64_t at, std::optional<std::string> raw,
                 std::optional<std::string> html, std::optional<std::string> source) {
    b.turn({.id = id, .role = "assistant", .created_at = at, .raw = raw, .html = html, .source = source});
  };
  add("r1", 10, R"({"text":"  padded  "})", std::nullopt, std::nullopt);
  add("r2", 9, R"({"text":"   "})", "<p>html</p>", " artifact source ");
  add("r3", 8, R"({"text":5})", "<p>fish &amp; chips</p>", std::nullopt);
  add("r4", 7, "not json", "<p>1 &lt; 2</p>", std::nullopt);
  add("r5", 6, R"(["text"])", "<p>same</p>", std::nullopt);
  add("r6", 5, std::nullopt, "<p>same</p>", std::nullopt);
  // Equal times: the greater id first.
  add("z_tie", 4, R"({"text":"z"})", std::nullopt, std::nullopt);
  add("a_tie", 4, R"({"text":"a"})", std::nullopt, std::nullopt);
  EXPECT_EQ(*load_known_assistant_texts(b.db, "t1"),
            (Texts{"padded", "artifact source", "fish & chips", "1 < 2", "same", "same", "z", "a"}));
}

TEST(KnownAssistantTexts, ADatabaseErrorIsItsText) {
  BridgeDb b;
  b.turn({.id = "r1", .role = "assistant", .raw = R"({"text":"x"})"});
  b.exec("UPDATE turns SET content_raw_json = 7 WHERE id = 'r1'");  // TEXT affinity: '7'
  EXPECT_EQ(*load_known_assistant_texts(b.db, "t1"), Texts{});
  b.exec("UPDATE turns SET artifact_source = X'00' WHERE id = 'r1'");
  auto r = load_known_assistant_texts(b.db, "t1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Invalid column type"), std::string::npos) << r.error();
}

}  // namespace

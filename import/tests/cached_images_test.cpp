/*
 * Checks how pictures stored with a thread's turns are gathered into a queue and handed back to
 * the turns of a new capture. Collection reads the rows by time and makes one entry for each turn
 * with usable references. A lookup then matches by role with text or node id and removes the entry
 * it returns, so the order of lookups matters. Pictures the capture itself brings are dropped from
 * the queue before any lookup.
 */
#include <gtest/gtest.h>

#include "import/cached_images.hpp"
#include "import/tests/command_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct CachedImages : ImportDb {
  // Text and picture references both live in the raw JSON. has_images is a separate column, so a
  // test can set it to 0 while the JSON still lists pictures.
  void add_images(const std::string& id, const std::string& role, const std::string& raw,
                  std::int64_t at, std::int64_t has_images = 1) {
    add({.id = id, .role = role, .raw = raw, .created_at = at, .has_images = has_images});
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(CachedImages, WhichReferencesCount) {
  // The key uses the trimmed text, giving "user:first". The references come out sorted and without
  // duplicates, and the blank string and the number 7 are dropped, which leaves a and b.
  add_images("a", "user", R"({"text":" first ","imageUrls":["b","a","b","  ",7]})", 100);
  // Two of these attachments count: the one spelled data_url and the one typed by mime_type. The
  // type is compared with its case, a null mimeType does not fall back to mime_type, and a plain
  // url is no substitute for a data URL. Blanks around a kept reference stay.
  add_images("b", "assistant", R"({"text":"x","attachments":[
      {"mimeType":"IMAGE/PNG","dataUrl":"data:upper"},
      {"mimeType":"application/pdf","dataUrl":"data:pdf"},
      {"mimeType":"image/png","data_url":" data:taken "},
      {"mimeType":null,"mime_type":"image/png","dataUrl":"data:null-type"},
      {"mime_type":"image/gif","dataUrl":"data:gif"},
      {"mimeType":"image/png","url":"https://only-url"},
      {"mimeType":"image/png","dataUrl":"   "},
      "not an object"]})",
             200);
  add_images("c", "user", R"({"text":"nothing usable"})", 300);
  add_images("d", "user", "{broken", 400);
  add_images("e", "user", R"({"imageUrls":["skipped"]})", 500, 0);  // has_images 0
  add_images("f", "user", R"(["not", "an object"])", 600);

  auto queue = collect_cached_turn_images(db, "t1");
  ASSERT_TRUE(queue.ok()) << queue.error();
  // Rows c to f give no entry and no error: no references, broken JSON, a zero flag and a JSON
  // array.
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].role, "user");
  EXPECT_EQ((*queue)[0].key, "user:first");
  EXPECT_EQ((*queue)[0].images, (V{"a", "b"}));
  EXPECT_EQ((*queue)[1].images, (V{" data:taken ", "data:gif"}));
}

TEST_F(CachedImages, AnUnreadableRoleFailsTheCollection) {
  add_images("a", "user", R"({"imageUrls":["a"]})", 100);
  // x'75' stores the letter u as a blob, not as text. Unlike broken JSON, which skips its row,
  // this fails the whole collection.
  exec("UPDATE turns SET role = x'75' WHERE id = 'a'");
  EXPECT_FALSE(collect_cached_turn_images(db, "t1").ok());
}

TEST_F(CachedImages, EachEntryServesOnlyItsOwnTurn) {
  add_images("a", "user", R"({"text":"a","imageUrls":["A"]})", 100);
  add_images("b", "user", R"({"text":"b","imageUrls":["B"]})", 200);
  add_images("c", "assistant", R"({"text":"b","imageUrls":["C"]})", 300);
  // Turns d and e have no words, so the node id alone can find them. It sits in the raw JSON for d
  // and in the column for e.
  add({.id = "d", .role = "assistant", .raw = R"({"text":"","imageUrls":["D"],"sourceNodeId":"n-d"})",
       .created_at = 400, .has_images = 1});
  add({.id = "e", .role = "assistant", .raw = R"({"text":"","imageUrls":["E"]})", .created_at = 500,
       .has_images = 1, .node_id = "n-e"});
  add({.id = "f", .role = "assistant", .raw = R"({"text":"same words","imageUrls":["F"]})", .created_at = 600,
       .has_images = 1, .node_id = "n-f"});
  struct Ask {
    const char* role;
    const char* text;
    const char* node;
    std::optional<V> images;
  };
  // In order, against one queue: each answer takes its entry out.
  const Ask asks[] = {
      {"user", " b ", "", V{"B"}},            // exact key
      {"user", "other", "", std::nullopt},     // another turn's words never take a's pictures
      {"user", "b", "", std::nullopt},         // b's entry is spent
      {"User", "a", "", std::nullopt},         // roles compare exactly
      {"assistant", "", "", std::nullopt},     // a turn without words is found by node only
      {"assistant", "", "n-e", V{"E"}},        // the node column
      {"assistant", "", "n-x", std::nullopt},  // another node
      {"assistant", "", "n-d", V{"D"}},        // the raw JSON's node
      {"assistant", "same words", "n-g", std::nullopt},  // same words, another message
      {"assistant", "same words", "", V{"F"}},
      {"assistant", "b", "", V{"C"}},
      {"user", "a", "", V{"A"}},
  };
  auto queue = *collect_cached_turn_images(db, "t1");
  for (const Ask& a : asks) {
    SCOPED_TRACE(std::string(a.role) + "/" + a.text + "/" + a.node);
    // The call changes the queue: a hit removes its entry, and a miss must leave the queue as it
    // was.
    EXPECT_EQ(cached_images_for_turn(queue, a.role, a.text, a.node), a.images);
  }
  // Six entries went in and six of the asks hit, so an empty queue shows that no miss used one up.
  EXPECT_TRUE(queue.empty());
}

TEST_F(CachedImages, TheSameKeyTwiceGivesTheOlderFirst) {
  // The later turn is inserted first, so an answer in insertion order would give "second" first
  // and fail.
  add_images("late", "user", R"({"text":"same","imageUrls":["second"]})", 200);
  add_images("early", "user", R"({"text":"same","imageUrls":["first"]})", 100);
  auto queue = *collect_cached_turn_images(db, "t1");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(cached_images_for_turn(queue, "user", "same"), (V{"first"}));
  EXPECT_EQ(cached_images_for_turn(queue, "user", "same"), (V{"second"}));
  EXPECT_EQ(cached_images_for_turn(queue, "user", "same"), std::nullopt);
}

TEST_F(CachedImages, PicturesTheCaptureBringsLeaveEveryOtherEntry) {
  add_images("a", "user", R"({"text":"with picture","imageUrls":["A"]})", 100);
  add_images("b", "user", R"({"text":"later","imageUrls":["B"]})", 200);
  // A text reply that an earlier rebuild wrongly gave the picture reply's picture P.
  add_images("c", "assistant", R"({"text":"Here is the plan.","imageUrls":["P","Q"]})", 300);
  add({.id = "d", .role = "assistant", .raw = R"({"text":"","imageUrls":["P"]})", .created_at = 400,
       .has_images = 1, .node_id = "n-d"});
  auto queue = *collect_cached_turn_images(db, "t1");
  // The first turn removes entry a although its picture A2 differs from A, because the turn itself
  // matches. The second matches nothing. The third brings P, which must also leave entry c, where
  // only Q remains.
  drop_images_the_capture_holds(queue, {with_images(cap("user", "with picture"), {"A2"}),
                                        with_images(cap("user", "no such turn"), {"Z"}),
                                        with_images(cap("assistant", "", "n-d"), {"P"})});
  EXPECT_EQ(cached_images_for_turn(queue, "user", "with picture"), std::nullopt);
  EXPECT_EQ(cached_images_for_turn(queue, "user", "later"), (V{"B"}));
  EXPECT_EQ(cached_images_for_turn(queue, "assistant", "Here is the plan."), (V{"Q"}));
  // The lookups above took b and c, so entry d must already have gone with the drop.
  EXPECT_TRUE(queue.empty());
}

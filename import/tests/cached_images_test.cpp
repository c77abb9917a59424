#include <gtest/gtest.h>

#include "import/cached_images.hpp"
#include "import/tests/import_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct CachedImages : ImportDb {
  void add_images(const std::string& id, const std::string& role, const std::string& raw,
                  std::int64_t at, std::int64_t has_images = 1) {
    add({.id = id, .role = role, .raw = raw, .created_at = at, .has_images = has_images});
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(CachedImages, WhichReferencesCount) {
  add_images("a", "user", R"({"text":" first ","imageUrls":["b","a","b","  ",7]})", 100);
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
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].role, "user");
  EXPECT_EQ((*queue)[0].key, "user:first");
  EXPECT_EQ((*queue)[0].images, (V{"a", "b"}));
  EXPECT_EQ((*queue)[1].images, (V{" data:taken ", "data:gif"}));
}

TEST_F(CachedImages, AnUnreadableRoleFailsTheCollection) {
  add_images("a", "user", R"({"imageUrls":["a"]})", 100);
  exec("UPDATE turns SET role = x'75' WHERE id = 'a'");
  EXPECT_FALSE(collect_cached_turn_images(db, "t1").ok());
}

TEST_F(CachedImages, EachEntryServesOneTurn) {
  add_images("a", "user", R"({"text":"a","imageUrls":["A"]})", 100);
  add_images("b", "user", R"({"text":"b","imageUrls":["B"]})", 200);
  add_images("c", "assistant", R"({"text":"b","imageUrls":["C"]})", 300);
  auto queue = *collect_cached_turn_images(db, "t1");

  EXPECT_EQ(cached_images_for_turn(queue, "user", " b "), (V{"B"}));   // exact key
  EXPECT_EQ(cached_images_for_turn(queue, "user", "other"), (V{"A"}));  // first of the role
  EXPECT_EQ(cached_images_for_turn(queue, "user", "b"), std::nullopt);
  EXPECT_EQ(cached_images_for_turn(queue, "User", "b"), std::nullopt);
  EXPECT_EQ(cached_images_for_turn(queue, "assistant", "b"), (V{"C"}));
  EXPECT_TRUE(queue.empty());
}

TEST_F(CachedImages, TheSameKeyTwiceGivesTheOlderFirst) {
  add_images("late", "user", R"({"text":"same","imageUrls":["second"]})", 200);
  add_images("early", "user", R"({"text":"same","imageUrls":["first"]})", 100);
  auto queue = *collect_cached_turn_images(db, "t1");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(cached_images_for_turn(queue, "user", "same"), (V{"first"}));
  EXPECT_EQ(cached_images_for_turn(queue, "user", "same"), (V{"second"}));
  EXPECT_EQ(cached_images_for_turn(queue, "user", "same"), std::nullopt);
}

TEST_F(CachedImages, ATurnWithItsOwnImagesTakesItsStoredCopyOut) {
  add_images("a", "user", R"({"text":"with picture","imageUrls":["A"]})", 100);
  add_images("b", "user", R"({"text":"later","imageUrls":["B"]})", 200);
  auto queue = *collect_cached_turn_images(db, "t1");
  drop_cached_images_of_turn(queue, "user", "with picture");
  drop_cached_images_of_turn(queue, "user", "no such turn");  // no key match: nothing goes
  // The next user turn without images gets its own stored copy, never the first turn's.
  EXPECT_EQ(cached_images_for_turn(queue, "user", "other"), (V{"B"}));
  EXPECT_TRUE(queue.empty());
}


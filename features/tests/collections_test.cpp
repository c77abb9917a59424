/*
 * Checks named collections, which are copies of one thread's memories, and the memory suggestions
 * a thread has dismissed. The tests work on a real store through the public functions: memories
 * are added at fixed times, a save copies them under a name, and the listings show what the copies
 * kept. Fixed clocks make ids and times exact, so they can be compared in full. Much of the
 * attention goes to replacement, where a save either puts a whole new set in place or leaves the
 * old one as it was.
 */
#include "core/text.hpp"
#include "features/memories.hpp"
#include "features/tests/store_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Thread B starts without memories; a test that needs some adds them itself.
struct Collections : StoreTest {
  // Three memories of thread A, made at 100, 200 and 300.
  void SetUp() override {
    StoreTest::SetUp();
    add_thread("A", "chatgpt", "conv-a");
    add_thread("B", "claude", "conv-b");
    std::int64_t at = 100;
    // The creation order, notes, code, schema, differs from the alphabetical one, so a listing by
    // category cannot pass by keeping insertion order.
    for (const char* c : {"notes", "code", "schema"}) {
      auto m = add_memory(db_path, "A", c, std::string(c), std::string("text of ") + c, 42,
                          stopped_at(at));
      ASSERT_TRUE(m.ok()) << m.error();
      at += 100;
    }
  }
  // Keeps the order of the listing, so comparing its result checks the order as well as the
  // contents.
  std::vector<std::string> member_contents(const std::string& name) {
    std::vector<std::string> out;
    auto members = list_collection_memories(db_path, name);
    for (const auto& m : *members) out.push_back(m.content);
    return out;
  }
};

// The save trims the name but the listing takes it as given, so the padded name finds nothing
// afterwards.
TEST_F(Collections, ASaveCopiesTheThreadsMemoriesUnderTheTrimmedName) {
  auto n = save_thread_memories_as_collection(db_path, "A", "  Global set \n",
                                              stopped_at(1700000000000));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(list_collection_memories(db_path, "  Global set \n")->empty());
  auto members = *list_collection_memories(db_path, "Global set");
  ASSERT_EQ(members.size(), 3u);
  // Category order; each copy keeps its source's times and thread, under a "memc_" id whose
  // digest counts the entry's index.
  EXPECT_EQ(members[0].category, "code");
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemoryRecord& m = members[i];
    EXPECT_EQ(m.thread_id, "A");
    EXPECT_EQ(m.collection_name, "Global set");
    EXPECT_EQ(m.source_ms, 42);
    // For the first copy the digest is taken over "Global set:1700000000000:0:text of code" and
    // cut to 12 hex digits. The index keeps two copies with equal text in one save apart.
    EXPECT_EQ(m.id, "memc_1700000000000_" +
                        sha1_hex("Global set:1700000000000:" + std::to_string(i) + ":" + m.content)
                            .substr(0, 12));
  }
  // 200 is when the "code" memory was made; the time of the save shows up in the ids alone.
  EXPECT_EQ(members[0].created_at, 200);
  auto listed = *list_memory_collections(db_path);
  ASSERT_EQ(listed.size(), 1u);
  // last_created is the newest time among the copied memories, here 300 from "schema", and not the
  // time of the save.
  EXPECT_EQ(dump_compact(result_form(listed[0])),
            "{\"name\":\"Global set\",\"count\":3,\"last_created\":300}");
  // The thread's own listing never shows the copies.
  EXPECT_EQ(list_memories(db_path, "A")->size(), 3u);
}

// The steps share one collection and build on each other, so their order matters. The last one
// names a thread that has no memories: it succeeds with 0 and the collection disappears from the
// listing.
TEST_F(Collections, EachSaveReplacesTheCollectionWhole) {
  struct Step {
    const char* name;
    const char* thread;
    std::int64_t want_count;
    std::vector<std::string> want_contents;
  };
  auto b = add_memory(db_path, "B", "rules", std::nullopt, "rule of B", std::nullopt, stopped_at(50));
  ASSERT_TRUE(b.ok());
  const Step steps[] = {
      {"first save", "A", 3, {"text of code", "text of notes", "text of schema"}},
      {"the same save again", "A", 3, {"text of code", "text of notes", "text of schema"}},
      {"another thread takes the name over", "B", 1, {"rule of B"}},
      {"a thread without memories removes it", "empty", 0, {}},
  };
  // With the clock stopped, the repeated save produces the very ids of the rows it replaces, since
  // name, time, index and text are all equal.
  auto clock = stopped_at(9000);  // every copy in one millisecond
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto n = save_thread_memories_as_collection(db_path, s.thread, "Set", clock);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, s.want_count);
    EXPECT_EQ(member_contents("Set"), s.want_contents);
  }
  EXPECT_TRUE(list_memory_collections(db_path)->empty());
}

TEST_F(Collections, NamesDifferingInCaseAreTwoCollectionsListedNewestFirst) {
  // The order comes from the memories' times, not from the saves: "Set" leads with 5000 against
  // 300 for "set".
  ASSERT_TRUE(add_memory(db_path, "B", "notes", std::nullopt, "late", std::nullopt, stopped_at(5000)).ok());
  ASSERT_TRUE(save_thread_memories_as_collection(db_path, "A", "set").ok());
  ASSERT_TRUE(save_thread_memories_as_collection(db_path, "B", "Set").ok());
  auto listed = *list_memory_collections(db_path);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Set");
  EXPECT_EQ(listed[0].last_created, 5000);
  EXPECT_EQ(listed[1].name, "set");
}

// One source is edited and one deleted, and the three copies must stay as they were. Then one copy
// is deleted, and the thread must still list its two remaining memories.
TEST_F(Collections, CopiesAndTheirSourcesChangeIndependently) {
  ASSERT_TRUE(save_thread_memories_as_collection(db_path, "A", "Set").ok());
  auto own = *list_memories(db_path, "A");
  auto copies = *list_collection_memories(db_path, "Set");
  ASSERT_TRUE(update_memory(db_path, own[0].id, "code", std::nullopt, "edited", std::nullopt).ok());
  ASSERT_TRUE(delete_memory(db_path, own[1].id).ok());
  EXPECT_EQ(member_contents("Set"),
            (std::vector<std::string>{"text of code", "text of notes", "text of schema"}));
  ASSERT_TRUE(delete_memory(db_path, copies[2].id).ok());
  EXPECT_EQ(list_memories(db_path, "A")->size(), 2u);
  EXPECT_EQ((*list_memories(db_path, "A"))[0].content, "edited");
}

TEST_F(Collections, ABlankNameIsRefusedBeforeTheStoreIsOpened) {
  // The last name holds an ideographic space, so blank means Unicode white space. The store file
  // must not exist afterwards, as opening it would have created it.
  for (const char* name : {"", "   ", "\t\u3000\n"}) {
    auto absent = unopened_store(dir);
    auto n = save_thread_memories_as_collection(absent, "A", name);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Collection name is required");
    EXPECT_FALSE(std::filesystem::exists(absent));
  }
}

// A save used to delete the old members first and commit each copy by itself, so a failure on
// the way left the collection half gone or empty.
TEST_F(Collections, ASaveFailingHalfwayKeepsTheOldCollection) {
  ASSERT_TRUE(save_thread_memories_as_collection(db_path, "A", "Set").ok());
  const std::vector<std::string> old = member_contents("Set");
  ASSERT_EQ(old.size(), 3u);
  // Copies are made in category order, so "a" puts "fine" in before "b" brings "boom", and the
  // failure strikes when one new copy is already written.
  ASSERT_TRUE(add_memory(db_path, "B", "a", std::nullopt, "fine", std::nullopt).ok());
  ASSERT_TRUE(add_memory(db_path, "B", "b", std::nullopt, "boom", std::nullopt).ok());

  struct Case {
    const char* name;
    const char* setup;
    const char* thread;
    const char* error;
  };
  // The cases run in order, the second dropping the trigger of the first. That trigger looks at
  // rows with a collection name alone, and x'41' is a blob, which reading the label as text
  // refuses.
  const Case cases[] = {
      {"the second copy's insert fails",
       "CREATE TRIGGER refuse_boom BEFORE INSERT ON memories WHEN NEW.content = 'boom' "
       "AND NEW.collection_name IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk said no'); END",
       "B", "disk said no"},
      {"a memory of the thread cannot be read",
       "DROP TRIGGER refuse_boom; UPDATE memories SET label = x'41' WHERE content = 'boom'", "B",
       "Invalid column type Blob at index: 1, name: label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setup);
    auto n = save_thread_memories_as_collection(db_path, c.thread, "Set");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), c.error);
    EXPECT_EQ(member_contents("Set"), old);
  }
  // The clock's own error text comes through, and the old members are still there.
  auto broken = save_thread_memories_as_collection(db_path, "A", "Set", broken_clock());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "time went backwards");
  EXPECT_EQ(member_contents("Set"), old);
}

// Dismissing "k3x9" again at 20 leaves its time at 10. The hash is an opaque string, kept with its
// blanks.
TEST_F(Collections, DismissalsAreKeptPerThreadAndTheFirstTimeStays) {
  EXPECT_TRUE(list_memory_suggestion_dismissals(db_path, "A")->empty());
  ASSERT_TRUE(dismiss_memory_suggestion(db_path, "A", "k3x9", stopped_at(10)).ok());
  ASSERT_TRUE(dismiss_memory_suggestion(db_path, "A", "k3x9", stopped_at(20)).ok());
  ASSERT_TRUE(dismiss_memory_suggestion(db_path, "A", " odd hash ", stopped_at(30)).ok());
  ASSERT_TRUE(dismiss_memory_suggestion(db_path, "B", "other", stopped_at(40)).ok());
  auto hashes = *list_memory_suggestion_dismissals(db_path, "A");
  // The listing's order is not part of what is checked, so the hashes are sorted first.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{" odd hash ", "k3x9"}));
  EXPECT_EQ(count("SELECT dismissed_at FROM memory_suggestion_dismissals WHERE content_hash = 'k3x9'"),
            10);
  EXPECT_EQ(*list_memory_suggestion_dismissals(db_path, "B"), std::vector<std::string>{"other"});
}

}  // namespace

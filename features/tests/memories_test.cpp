/*
 * Runs adding, updating, listing and deleting memories against the database at db_path and
 * compares the results with the returned records and, in places, with raw SQL on the memories
 * table. The fixture first stores the threads that the memories hang on. Tests that look at ids or
 * creation times pass in their own clock, so both can be predicted to the millisecond. Failures
 * come back as error texts inside the result, so the tests check ok() before they read a record.
 */
#include "features/memories.hpp"

#include "core/text.hpp"
#include "features/tests/store_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Memories belong to stored threads.
struct Memories : StoreTest {
  // The counter gives each thread its own conversation id, conv-0 to conv-3. The id with blanks
  // around it shows whether ids are kept untrimmed, and "other" holds a memory that a listing of
  // "t" must leave out.
  void SetUp() override {
    int n = 0;
    for (const char* id : {"thread_a", " t 1 ", "t", "other"}) add_thread(id, "chatgpt", "conv-" + std::to_string(n++));
  }
};

TEST_F(Memories, AddAnswersTheRecordItStoredAndLabelEmptyIsNotNull) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::optional<std::int64_t> source_ms;
    const char* stored_label;  // as the row holds it
  };
  // The source times differ from the clock's 1700000000999, so a swap of the two times would show
  // up.
  const Case cases[] = {
      {"no label, no source", std::nullopt, std::nullopt, "<null>"},
      {"empty label", std::string(""), 7, ""},
      {"label kept untrimmed", std::string(" plan "), 1700000000123, " plan "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = add_memory(db_path, "thread_a", "notes", c.label, "body", c.source_ms,
                        stopped_at(1700000000999));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->label, c.label);
    EXPECT_EQ(r->source_ms, c.source_ms);
    EXPECT_FALSE(r->collection_name);
    // A NULL column reads as the text <null> here, which keeps a missing label apart from an empty
    // one.
    EXPECT_EQ(text("SELECT label FROM memories WHERE id = '" + r->id + "'"), c.stored_label);
    EXPECT_EQ(count("SELECT source_ms IS NULL FROM memories WHERE id = '" + r->id + "'"),
              c.source_ms ? 0 : 1);
    // The cases share thread, time and content, so a row left behind would give the next case an
    // id ending in _2.
    ASSERT_TRUE(delete_memory(db_path, r->id).ok());
  }
}

TEST_F(Memories, TheIdIsTheCreationTimeAndTheDigestOfThreadTimeAndContent) {
  auto r = add_memory(db_path, " t 1 ", "code", std::nullopt, " x = 1\n", std::nullopt,
                      stopped_at(1700000000123));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->created_at, 1700000000123);
  // The digest covers thread, time and content joined by colons, blanks and line break included,
  // and the id keeps its first 12 hex digits. Trimming either text would change the id.
  EXPECT_EQ(r->id, "mem_1700000000123_" + sha1_hex(" t 1 :1700000000123: x = 1\n").substr(0, 12));
  EXPECT_EQ(r->thread_id, " t 1 ");
  // The JSON form lists every key in declaration order, nulls included.
  EXPECT_EQ(dump_compact(result_form(*r)),
            "{\"id\":\"" + r->id +
                "\",\"thread_id\":\" t 1 \",\"category\":\"code\",\"label\":null,\"content\":\" x = "
                "1\\n\",\"created_at\":1700000000123,\"source_ms\":null,\"collection_name\":null}");
}

// Two saves of the same text within one millisecond used to collide on the id and lose the
// second memory.
TEST_F(Memories, TheSameContentTwiceInOneMillisecondKeepsBoth) {
  // A stopped clock gives all three adds the same time, and with it the same base id.
  auto clock = stopped_at(1700000000500);
  auto a = add_memory(db_path, "t", "notes", std::nullopt, "same", std::nullopt, clock);
  auto b = add_memory(db_path, "t", "notes", std::nullopt, "same", std::nullopt, clock);
  auto c = add_memory(db_path, "t", "notes", std::nullopt, "same", std::nullopt, clock);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << (b.ok() ? "" : b.error());
  // The first memory keeps the plain id and the suffix starts at 2, so three equal saves end in
  // nothing, _2 and _3.
  EXPECT_EQ(b->id, a->id + "_2");
  EXPECT_EQ(c->id, a->id + "_3");
  EXPECT_EQ(list_memories(db_path, "t")->size(), 3u);
}

TEST_F(Memories, UpdateAlwaysReplacesTheLabelAndKeepsTheSourceTimeWhenNoneIsGiven) {
  auto m = add_memory(db_path, "t", "notes", std::string("plan"), "v1", 100, stopped_at(1000));
  ASSERT_TRUE(m.ok());
  struct Step {
    const char* name;
    std::optional<std::string> label;
    std::optional<std::int64_t> source_ms;
    const char* want_label;
    std::int64_t want_source;
  };
  // The steps build on one another: the third gives no time and expects 200 because the second
  // wrote it over the original 100.
  const Step steps[] = {
      {"no label clears it, no time keeps it", std::nullopt, std::nullopt, "<null>", 100},
      {"a label and a time replace both", std::string("plan"), 200, "plan", 200},
      {"an empty label stays empty", std::string(""), std::nullopt, "", 200},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(update_memory(db_path, m->id, "notes", s.label, "v2", s.source_ms).ok());
    auto listed = list_memories(db_path, "t");
    ASSERT_EQ(listed->size(), 1u);
    const MemoryRecord& r = (*listed)[0];
    // A null label is turned into the marker text, so that a cleared label and an empty one
    // compare as different.
    EXPECT_EQ(r.label ? *r.label : "<null>", s.want_label);
    EXPECT_EQ(r.source_ms, s.want_source);
    EXPECT_EQ(r.content, "v2");
    EXPECT_EQ(r.created_at, 1000);
    // The id was made from the text "v1" and stays as it was after the content becomes "v2", so it
    // can't be recomputed from an edited row.
    EXPECT_EQ(r.id, m->id);
  }
  // An id no row has changes nothing and says so.
  EXPECT_EQ(update_memory(db_path, "mem_missing", "x", std::nullopt, "y", 1).error(), "memory not found");
  EXPECT_EQ(delete_memory(db_path, "mem_missing").error(), "memory not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
}

TEST_F(Memories, ListingOrdersByCategoryThenAgeAndLeavesCollectionCopiesOut) {
  // Age order needs distinct times, so this clock moves on between adds where the other tests stop
  // it.
  auto clock = ticking_from(1000);
  auto notes_old = add_memory(db_path, "t", "notes", std::nullopt, "n1", std::nullopt, clock);
  auto code = add_memory(db_path, "t", "code", std::nullopt, "c1", std::nullopt, clock);
  auto notes_new = add_memory(db_path, "t", "notes", std::nullopt, "n2", std::nullopt, clock);
  auto api = add_memory(db_path, "t", "api", std::nullopt, "a1", std::nullopt, clock);
  ASSERT_TRUE(add_memory(db_path, "other", "api", std::nullopt, "o", std::nullopt, clock).ok());
  // With category api and creation time 1 this row would come first in the list. Its absence
  // therefore shows that rows with a collection name are filtered out, not merely sorted
  // elsewhere.
  exec("INSERT INTO memories (id, thread_id, category, content, created_at, collection_name) "
       "VALUES ('memc_1', 't', 'api', 'copy', 1, 'Global')");

  // Queries again at each call, so the same helper shows the order before and after the update.
  auto ids = [&] {
    std::vector<std::string> out;
    auto listed = list_memories(db_path, "t");
    for (const auto& m : *listed) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{api->id, code->id, notes_old->id, notes_new->id}));
  // A new category moves the memory there, still in age order.
  ASSERT_TRUE(update_memory(db_path, notes_new->id, "api", std::nullopt, "n2", std::nullopt).ok());
  // The moved memory was created before the api one, so it goes ahead of it: the update keeps the
  // creation time that the order depends on.
  EXPECT_EQ(ids(), (std::vector<std::string>{notes_new->id, api->id, code->id, notes_old->id}));
  // An unknown thread gives an empty list, not an error.
  EXPECT_TRUE(list_memories(db_path, "nobody")->empty());
}

TEST_F(Memories, RowsAreReadByTheirStoredTypes) {
  struct Case {
    const char* name;
    const char* values;  // label, created_at, source_ms, collection_name
    const char* error;   // empty: accepted
    std::optional<std::int64_t> source_ms;
    bool has_label;
  };
  // Only the source time is lenient: a value of another type reads as none. A label or creation
  // time of the wrong type is an error. The index in the message counts from 0 in the columns as
  // they are read, where label is 3, not in the order of the INSERT below.
  const Case cases[] = {
      {"a real source time reads as none", "'l', 5, 2.5, NULL", "", std::nullopt, true},
      {"a text source time reads as none", "NULL, 5, 'soon', NULL", "", std::nullopt, false},
      {"a blob label is refused", "x'41', 5, 1, NULL", "Invalid column type Blob at index: 3, name: label",
       1, false},
      {"a real creation time is refused", "NULL, 5.5, 1, NULL",
       "Invalid column type Real at index: 5, name: created_at", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts the same id, so the previous row has to go first.
    exec("DELETE FROM memories");
    exec(std::string("INSERT INTO memories (id, thread_id, category, content, label, created_at, "
                     "source_ms, collection_name) VALUES ('m', 't', 'notes', 'x', ") +
         c.values + ")");
    auto listed = list_memories(db_path, "t");
    // Tests the first character, which is the terminator for an empty text. One refused row fails
    // the whole listing, so the remaining fields of such a case are not looked at.
    if (*c.error) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].source_ms, c.source_ms);
    EXPECT_EQ((*listed)[0].label.has_value(), c.has_label);
  }
}

TEST_F(Memories, TextsOfAnySizeAndAnyCharactersAreStoredExactly) {
  // Four MiB of text with a line break at every 997th position, starting at 0.
  std::string big(4 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  // The text with a NUL inside is built with its length of 10, since a plain literal would end
  // after "nul".
  const std::string texts[] = {
      "",
      "  leading and trailing blanks \t\r\n",
      std::string("nul\0inside", 10),
      "emoji 🧠 and ünïcödé, \u2028 line separator",
      "quotes ' \" ` and SQL '); DROP TABLE memories; --",
      "<script>alert(1)</script> \\ backslash",
      big,
  };
  int n = 0;
  for (const std::string& t : texts) {
    add_thread(t, "claude", "conv-" + std::to_string(n++));
    // The same text serves as thread id, category, label and content, so one round covers four
    // columns, the empty text included.
    auto m = add_memory(db_path, t, t, t, t, std::nullopt);
    ASSERT_TRUE(m.ok()) << m.error();
    auto listed = list_memories(db_path, t);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const MemoryRecord& r = (*listed)[0];
    // Compared as a single truth value, so a mismatch prints the size and not megabytes of text.
    EXPECT_TRUE(r.content == t && r.category == t && r.label == t && r.thread_id == t)
        << "size " << t.size();
    ASSERT_TRUE(delete_memory(db_path, m->id).ok());
  }
}

TEST_F(Memories, ErrorsAreTextsAndStoreNothing) {
  // The time is part of the id and the row, so a clock that fails ends the add before anything is
  // stored.
  auto broken = add_memory(db_path, "t", "notes", std::nullopt, "x", std::nullopt, broken_clock());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "time went backwards");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 0);

  // An empty path counts as no database and is answered with an error, unlike the unknown thread,
  // which lists as empty.
  auto no_store = list_memories(std::filesystem::path(), "t");
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error(), "database path not initialized");
}

}  // namespace

// A record's column list: the select's text and its reader come from one list, and a wider
// record's columns follow where the inner list ends.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/column_list.hpp"
#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/testing/store_db.hpp"
#include "core/turn_rows.hpp"

namespace orv {
namespace {

using testing::StoreDb;

// Checks that one column list drives both the text of a SELECT and the reader of its rows.
// read_note builds its query and reads the row through the same embedded list, so a column added
// to the inner list moves the outer one in both places at once. The last test holds the store's
// own lists against the tables of a StoreDb, where a name the table lacks fails.
struct Note {
  std::string id;
  std::int64_t size = 0;
};
constexpr auto kNoteColumns = columns(column<&Note::id>("id"), column<&Note::size>("size"));

// The same record with one column more, added in its list alone.
struct TaggedNote {
  std::string id;
  std::int64_t size = 0;
  std::optional<std::string> tag;
};
constexpr auto kTaggedNoteColumns =
    columns(column<&TaggedNote::id>("id"), column<&TaggedNote::size>("size"), column<&TaggedNote::tag>("tag"));

// A query's row that is a note and its state, written once for any note list (as the import
// reads a stored reply: the turn's columns, then its own).
template <class N>
struct NoteAndState {
  N note;
  std::string state;
};
// The inner list's columns come first and state takes the next index: 2 after kNoteColumns (id,
// size), 3 after kTaggedNoteColumns (id, size, tag). NoteList is a reference template parameter,
// so the list passed must have static storage, as the namespace-scope constants do.
template <class N, const auto& NoteList>
constexpr auto kNoteAndStateColumns = embed_columns<&NoteAndState<N>::note, NoteList>() +
                                      columns(column<&NoteAndState<N>::state>("COALESCE(state, '')"));

template <class N, const auto& NoteList>
DbResult<NoteAndState<N>> read_note(Db& db) {
  const auto& list = kNoteAndStateColumns<N, NoteList>;
  // The names and the reads must share one order, since the reader goes by position; both come
  // from the same instantiation of the list.
  return read_first_row(db, std::string("SELECT ") + column_names<kNoteAndStateColumns<N, NoteList>> +
                                " FROM notes WHERE id = 'n1'",
                        [&](const Stmt& row) { return list.read(row); });
}

TEST(ColumnList, AColumnAddedToTheInnerListReachesTheSelectAndTheReadsAfterIt) {
  StoreDb s;
  ASSERT_TRUE(s.db.exec("CREATE TABLE notes (id TEXT, size INTEGER, tag TEXT, state TEXT);"
                        "INSERT INTO notes VALUES ('n1', 7, 'red', 'kept');")
                  .ok());
  // The extra parentheses keep the commas between template arguments from splitting the macro's
  // arguments.
  EXPECT_STREQ((column_names<kNoteAndStateColumns<Note, kNoteColumns>>), "id, size, COALESCE(state, '')");
  EXPECT_STREQ((column_names<kNoteAndStateColumns<TaggedNote, kTaggedNoteColumns>>),
               "id, size, tag, COALESCE(state, '')");
  static_assert(kNoteAndStateColumns<TaggedNote, kTaggedNoteColumns>.size() == kTaggedNoteColumns.size() + 1);

  auto plain = read_note<Note, kNoteColumns>(s.db);
  ASSERT_TRUE(plain.ok()) << db_error_text(plain.error());
  EXPECT_EQ(plain->note.id, "n1");
  EXPECT_EQ(plain->note.size, 7);
  EXPECT_EQ(plain->state, "kept");

  auto tagged = read_note<TaggedNote, kTaggedNoteColumns>(s.db);
  ASSERT_TRUE(tagged.ok()) << db_error_text(tagged.error());
  EXPECT_EQ(tagged->note.id, "n1");
  EXPECT_EQ(tagged->note.size, 7);
  EXPECT_EQ(tagged->note.tag, "red");
  EXPECT_EQ(tagged->state, "kept");
}

TEST(ColumnList, TheFirstColumnThatFailsIsTheRowsErrorAtItsIndex) {
  StoreDb s;
  ASSERT_TRUE(s.db.exec("CREATE TABLE notes (id TEXT, size INTEGER, tag TEXT, state TEXT);"
                        "INSERT INTO notes VALUES ('n1', NULL, 'red', 'kept');")
                  .ok());
  auto read = read_note<TaggedNote, kTaggedNoteColumns>(s.db);
  ASSERT_FALSE(read.ok());
  // Indexes count from 0: id at 0 reads well, then the NULL at 1 cannot fill the plain integer
  // size, so the error carries that index and name.
  EXPECT_EQ(db_error_text(read.error()), "Invalid column type Null at index: 1, name: size");
}

// Each entry's sql must be a bare column name here: an expression such as COALESCE(state, '')
// would not be among the stored names. An ASSERT ends only this helper, so the caller still goes
// on to its next list.
template <const auto& List>
void expect_columns_of(StoreDb& s, const std::string& table) {
  std::set<std::string> stored;
  auto st = s.db.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
                stored.insert(*row.text(0));
                return true;
              }).ok());
  for (const auto& c : List.columns) EXPECT_TRUE(stored.count(c.sql)) << table << " has no column " << c.sql;
  auto select = s.db.prepare(std::string("SELECT ") + column_names<List> + " FROM " + table);
  ASSERT_TRUE(select.ok()) << table;
  // The count comes from the prepared statement without a step, so the table may be empty.
  EXPECT_EQ(static_cast<std::size_t>(sqlite3_column_count(select->handle())), List.size()) << table;
}

TEST(ColumnList, TheStoresRecordListsNameColumnsOfTheirTables) {
  StoreDb s;
  expect_columns_of<kTurnColumns>(s, "turns");
  expect_columns_of<kThreadColumns>(s, "threads");
}

}  // namespace
}  // namespace orv

/*
 * Checks the path from SQLite rows to record structs and from there to JSON text. Row readers such
 * as thread_from_row take columns by position, so each query must list them in the order its
 * reader expects. Records then go through result_form, which keeps a fixed field order, or
 * value_form, which sorts the keys; comparing whole strings pins down order, nulls and number
 * formatting together.
 */
#include <gtest/gtest.h>

#include "core/store_file.hpp"
#include "core/records.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"
#include "core/turn_rows.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Reads the one row of a query with the given reader.
template <class Reader>
auto read_one(Db& db, const std::string& sql, Reader reader) -> decltype(reader(std::declval<Stmt&>())) {
  // Errors from preparing and stepping are returned through the reader's own result type, so a
  // caller has a single result to check. The statement must stand on a row before the reader looks
  // at its columns.
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto r = st->first_row(); !r) return r.error();
  return reader(*st);
}

// The order matters to turn_from_row: has_images is at zero-based index 8, as an error message
// checked below shows. The trailing space lets callers append an ORDER BY clause directly.
constexpr const char* kSelectTurns =
    "SELECT id, thread_id, role, content_rendered_html, content_raw_json, artifact_type, "
    "artifact_source, created_at, has_images, has_artifacts, provider_created_at FROM turns ";

}  // namespace

TEST(Records, ResultFormKeepsDeclarationOrderAndValueFormSortsKeys) {
  ThreadRecord t;
  t.id = "thread_1";
  t.service = "claude";
  t.remote_thread_id = "local-claude-5";
  t.title = "Ünïcode \"quoted\"";
  t.last_updated = 1700000000123;
  t.origin_kind = "local";
  t.workspace_name = "Work";
  t.user_hidden = true;
  // Optional fields left unset still appear, as null. Quotes are escaped, while the non-ASCII
  // letters stay as plain UTF-8.
  EXPECT_EQ(dump_compact(result_form(t)),
            R"({"id":"thread_1","service":"claude","remote_thread_id":"local-claude-5","title":"Ünïcode \"quoted\"",)"
            R"("last_updated":1700000000123,"origin_kind":"local","project_name":null,"summarizer_thread_id":null,)"
            R"("workspace_id":null,"workspace_name":"Work","workspace_origin":null,"user_titled":false,)"
            R"("is_deleted":false,"user_hidden":true})");
  EXPECT_EQ(dump_compact(value_form(t)),
            R"({"id":"thread_1","is_deleted":false,"last_updated":1700000000123,"origin_kind":"local",)"
            R"("project_name":null,"remote_thread_id":"local-claude-5","service":"claude",)"
            R"("summarizer_thread_id":null,"title":"Ünïcode \"quoted\"","user_hidden":true,"user_titled":false,)"
            R"("workspace_id":null,"workspace_name":"Work","workspace_origin":null})");

  TurnRecord u;
  u.id = "turn_a";
  u.thread_id = "thread_1";
  u.role = "assistant";
  // This field is text that happens to contain JSON. It must come out as an escaped string, not as
  // a nested object.
  u.content_raw_json = R"({"text":"hi"})";
  u.created_at = 7;
  // Turn flags are numbers and print as 1 or 0, unlike the thread flags above, which print as true
  // or false.
  u.has_images = 1;
  u.provider_created_at = 1700000000.25;
  EXPECT_EQ(dump_compact(result_form(u)),
            R"({"id":"turn_a","thread_id":"thread_1","role":"assistant","content_rendered_html":null,)"
            R"("content_raw_json":"{\"text\":\"hi\"}","artifact_type":null,"artifact_source":null,"created_at":7,)"
            R"("has_images":1,"has_artifacts":0,"provider_created_at":1700000000.25})");
  EXPECT_EQ(dump_compact(value_form(u)),
            R"({"artifact_source":null,"artifact_type":null,"content_raw_json":"{\"text\":\"hi\"}",)"
            R"("content_rendered_html":null,"created_at":7,"has_artifacts":0,"has_images":1,"id":"turn_a",)"
            R"("provider_created_at":1700000000.25,"role":"assistant","thread_id":"thread_1"})");
  // Finite values print in a short form that reads back as the same double, with a signed exponent
  // for 1e21. JSON has no infinity or NaN, so both become null.
  struct RealCase {
    double v;
    const char* json;
  } reals[] = {{0.1, "0.1"}, {1e21, "1e+21"}, {-2.5, "-2.5"}, {1.0 / 3, "0.3333333333333333"},
               {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"}};
  for (const auto& c : reals) {
    u.provider_created_at = c.v;
    EXPECT_EQ(result_form(u)["provider_created_at"].dump(), c.json);
  }

  SyncAuditRecord a{"t", "r", "", 1, 2, 3, 4, std::nullopt, 9};
  // Audit keys are camelCase, whereas the thread and turn records use snake_case; anything that
  // reads this output depends on the exact spelling.
  EXPECT_EQ(dump_compact(result_form(a)),
            R"({"threadId":"t","remoteThreadId":"r","selectedBy":"","visibleTailScore":1,"selectedTurns":2,)"
            R"("allTurns":3,"currentBranchTurns":4,"lastSourceNodeId":null,"createdAt":9})");
  EXPECT_EQ(dump_compact(value_form(a)),
            R"({"allTurns":3,"createdAt":9,"currentBranchTurns":4,"lastSourceNodeId":null,"remoteThreadId":"r",)"
            R"("selectedBy":"","selectedTurns":2,"threadId":"t","visibleTailScore":1})");
  EXPECT_EQ(dump_compact(result_form(ThreadSearchHit{"t", "T", "s", 2, 3})),
            R"({"thread_id":"t","title":"T","snippet":"s","match_count":2,"last_updated":3})");
  EXPECT_EQ(dump_compact(result_form(MemoryRecord{"m", "t", "c", std::nullopt, "x", 1, 2, std::nullopt})),
            R"({"id":"m","thread_id":"t","category":"c","label":null,"content":"x","created_at":1,)"
            R"("source_ms":2,"collection_name":null})");
  EXPECT_EQ(dump_compact(value_form(MemoryCollectionSummary{"n", 2, 3})),
            R"({"count":2,"last_created":3,"name":"n"})");
  // Byte order, not locale order: upper case before lower, nested objects sorted too.
  EXPECT_EQ(dump_compact(sorted_keys(Json::parse(R"({"b":1,"B":{"z":1,"a":[{"y":1,"x":2}]},"é":0,"a":2})"))),
            R"({"B":{"a":[{"x":2,"y":1}],"z":1},"a":2,"b":1,"é":0})");
  // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, encoded as EF BF BD, and the
  // text around it is kept, so one bad byte does not make the dump fail.
  EXPECT_EQ(dump_compact(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

// Flags are read leniently: a value of the wrong kind gives false, not an error. Non-zero integers
// count as true, so 2 and -1 both do. Text '1', real 1.0 and the blob are not converted, and
// 4294967296, which is 2^32 and too big for 32 bits, gives false although it is not zero.
TEST(Records, ThreadFlagsThatDoNotReadAsIntegersAreFalse) {
  ScratchDir dir;
  auto db = open_db_at(dir / "x.sqlite");
  struct Case {
    const char* flags;  // user_titled, is_deleted, user_hidden as SQL literals
    bool titled, deleted, hidden;
  } cases[] = {{"1, 0, 2", true, false, true},
               {"NULL, '1', 4294967296", false, false, false},
               {"-1, 1.0, X'01'", true, false, false}};
  for (const auto& c : cases) {
    // Selecting literals needs no table, so no column affinity can change their types before the
    // reader sees them. Eleven columns come first, which puts the three flags at indexes 11 to 13.
    auto r = read_one(*db,
                      std::string("SELECT 'i', 's', 'r', 't', 5, 'local', 'p', NULL, NULL, NULL, NULL, ") +
                          c.flags,
                      thread_from_row);
    ASSERT_TRUE(r.ok()) << db_error_text(r.error());
    EXPECT_EQ(r->user_titled, c.titled) << c.flags;
    EXPECT_EQ(r->is_deleted, c.deleted) << c.flags;
    EXPECT_EQ(r->user_hidden, c.hidden) << c.flags;
    EXPECT_EQ(r->project_name, "p");
  }
  // Unlike the flags, the title is strict, and NULL is an error. The message gives the zero-based
  // index and the column's name, which is why the literal needs an alias.
  auto bad = read_one(*db, "SELECT 'i', 's', 'r', NULL AS title, 5, 'local', NULL, NULL, NULL, NULL, NULL, 0, 0, 0",
                      thread_from_row);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(db_error_text(bad.error()), "Invalid column type Null at index: 3, name: title");
  // Optional covers only NULL: an integer in a text column is still refused and not turned into
  // the text "7".
  auto bad_opt = read_one(*db, "SELECT 'i', 's', 'r', 't', 5, 'local', 7 AS project_name, NULL, NULL, NULL, NULL, 0, 0, 0",
                          thread_from_row);
  EXPECT_EQ(db_error_text(bad_opt.error()), "Invalid column type Integer at index: 6, name: project_name");
}

TEST(Records, TurnReaderOnStoredRows) {
  ScratchDir dir;
  auto db = open_db_at(dir / "x.sqlite");
  ASSERT_TRUE(init_db_on(*db).ok());
  // The rows cover what provider_created_at may hold. The text 'soon' must not fail the read, and
  // 9e999 exceeds the range of a double, so SQLite takes it as infinity. The created_at values 1
  // to 5 fix the order of the results.
  ASSERT_TRUE(db->exec(
      "INSERT INTO turns (id, thread_id, role, created_at, provider_created_at) VALUES"
      " ('null', 't', 'user', 1, NULL), ('text', 't', 'user', 2, 'soon'),"
      " ('int', 't', 'user', 3, 1700000000), ('inf', 't', 'user', 4, 9e999),"
      " ('real', 't', 'user', 5, 1700000000.5);").ok());
  auto st = db->prepare(std::string(kSelectTurns) + "ORDER BY created_at");
  auto turns = collect_rows<TurnRecord>(*st, turn_from_row);
  ASSERT_TRUE(turns.ok()) << db_error_text(turns.error());
  std::vector<std::string> got;
  for (const auto& t : *turns) got.push_back(result_form(t)["provider_created_at"].dump());
  // The integer row prints with ".0" because the field is a double by then. Missing, textual and
  // infinite times all end up as null.
  EXPECT_EQ(got, (std::vector<std::string>{"null", "null", "1700000000.0", "null", "1700000000.5"}));
  EXPECT_EQ((*turns)[2].provider_created_at, 1700000000.0);

  // The explicit NULL is accepted by the table but not by the reader. This row sorts last, so the
  // five good rows before it are read first, and the whole collection still fails instead of
  // returning them.
  ASSERT_TRUE(db->exec("INSERT INTO turns (id, thread_id, role, created_at, has_images) VALUES ('z', 't', 'user', 9, NULL)").ok());
  auto st2 = db->prepare(std::string(kSelectTurns) + "ORDER BY created_at");
  auto failed = collect_rows<TurnRecord>(*st2, turn_from_row);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(db_error_text(failed.error()), "Invalid column type Null at index: 8, name: has_images");
}

TEST(Records, AuditPreviewAndColumnNameReaders) {
  ScratchDir dir;
  auto db = open_db_at(dir / "x.sqlite");
  ASSERT_TRUE(init_db_on(*db).ok());
  ASSERT_TRUE(db->exec("INSERT INTO sync_audits (id, thread_id, remote_thread_id, created_at, selected_by,"
                       " visible_tail_score, last_source_node_id) VALUES ('a', 't', 'r', 4, NULL, NULL, NULL)").ok());
  // COALESCE supplies defaults for the fields that cannot be null. The column last_source_node_id
  // is selected as it is, so its NULL reaches the JSON as null.
  auto audit = read_one(*db,
                        "SELECT thread_id, remote_thread_id, COALESCE(selected_by, ''), COALESCE(visible_tail_score, 0),"
                        " COALESCE(selected_turns, 0), COALESCE(all_turns, 0), COALESCE(current_branch_turns, 0),"
                        " last_source_node_id, created_at FROM sync_audits",
                        sync_audit_from_row);
  ASSERT_TRUE(audit.ok());
  EXPECT_EQ(dump_compact(result_form(*audit)),
            R"({"threadId":"t","remoteThreadId":"r","selectedBy":"","visibleTailScore":0,"selectedTurns":0,)"
            R"("allTurns":0,"currentBranchTurns":0,"lastSourceNodeId":null,"createdAt":4})");

  // The first column that table_info returns is a number and the name is the second, so the reader
  // has to skip one. The first row describes the first column of the table, which is "id".
  auto name = read_one(*db, "PRAGMA table_info(turns)", table_column_name_from_row);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "id");
}

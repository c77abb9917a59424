/*
 * Runs the local store's operations on threads, turns, search and sync audits against a real
 * SQLite file. A test seeds rows with plain SQL, calls the operation with the path g_store, then
 * compares its answer with what a fresh query finds in the file. The operations and the helpers
 * open their own connections, so a test sees committed data, and seeding done in an explicit
 * transaction has to be committed before the call. The last test leaves the fixture and checks how
 * two connections share the write lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/json_answer.hpp"
#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/rows.hpp"
#include "core/search.hpp"
#include "core/tests/db_fixture.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// The database of the running test: each test has its own folder.
fs::path g_store;

// Holds the scratch folder and the SQL shortcuts. The path itself sits in the global g_store,
// because the free helpers further down, such as thread_with and hit_ids, need it too.
class LocalData : public ::testing::Test {
 protected:
  void SetUp() override {
    g_store = dir_ / "orvanel.sqlite";
    // The side files must go with the database: SQLite could take a leftover journal or WAL for
    // part of the new file of the same name. The error code swallows the usual case that a file
    // does not exist.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {  // SetUp() again starts afresh
      std::error_code ec;
      fs::remove(g_store.string() + suffix, ec);
    }
    Db d = db();
    Status s = init_db_on(d);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  static Db db() { return std::move(open_db_at(g_store)).value(); }
  // The connection is a temporary that closes with the statement, so it holds no lock when the
  // tested operation opens its own. The text may contain several statements. A failed ASSERT
  // leaves this helper but not the calling test, which goes on.
  static void sql(const std::string& text) {
    auto r = db().exec(text.c_str());
    ASSERT_TRUE(r.ok()) << db_error_text(r.error()) << "\n" << text;
  }
  // Gives the first column of each row as text, whatever its stored type. A NULL becomes the word
  // NULL, so that it differs from an empty string.
  static std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    Db d = db();
    auto st = d.prepare(query);
    EXPECT_TRUE(st.ok()) << query;
    while (st && *st->step()) {
      const unsigned char* v = sqlite3_column_text(st->handle(), 0);
      out.push_back(v ? reinterpret_cast<const char*>(v) : "NULL");
    }
    return out;
  }
  static std::string one(const std::string& query) {
    auto r = rows(query);
    return r.empty() ? "<none>" : r[0];
  }
  ScratchDir dir_;
};

// The expected HTML comes from the same converter the store code is expected to use. The tests
// therefore check which text was rendered, not the markup in detail.
std::string html_of(const std::string& text) { return plain_text_to_html(text); }

}  // namespace

// ---- threads ----

TEST_F(LocalData, RequiredTextsAreCheckedFirst) {
  // Includes a no-break space, so a trim that knows ASCII blanks alone would let this service name
  // through.
  const std::string blank = " \t\u00a0";
  // The store is empty here, so a rename that looked for the row before checking its texts would
  // answer "thread not found" instead of the wanted message.
  struct Case {
    std::string got, want;
  } cases[] = {
      {create_local_thread(g_store, blank, "t", std::nullopt).error(), "service is required"},
      {rename_thread(g_store, blank, "t").error(), "thread_id and title are required"},
      {rename_thread(g_store, "id", "  ").error(), "thread_id and title are required"},
      {set_thread_hidden(g_store, "", true).error(), "thread_id is required"},
      {set_thread_deleted(g_store, " ", true).error(), "thread_id is required"},
      {delete_thread_local_copy(g_store, "\n").error(), "thread_id is required"},
      {upsert_cached_thread_metadata(g_store, "chatgpt", "c", " ").error(),
       "service, remote_thread_id, and title are required"},
      {append_local_turn(g_store, "t", " ", "x", std::nullopt, std::nullopt, std::nullopt).error(),
       "thread_id and role are required"},
      {update_turn_text(g_store, "  ", "x").error(), "turn_id is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Listings and lookups of unknown or blank ids answer empty results.
  EXPECT_TRUE(get_thread_chain(g_store, " ")->empty());
  EXPECT_FALSE(get_chain_original_conversation(g_store, "nope")->has_value());
  EXPECT_TRUE(list_turns_for_thread(g_store, "")->empty());
  EXPECT_TRUE(list_sync_audits(g_store, "nope")->empty());
  EXPECT_EQ(*get_committed_turn_count(g_store, "nope"), 0);
  // Setting a flag needs a row to change, so an unknown id is an error. Deleting one succeeds,
  // since the copy is already absent.
  EXPECT_EQ(set_thread_hidden(g_store, "nope", true).error(), "thread not found");
  EXPECT_TRUE(delete_thread_local_copy(g_store, "nope").ok());
  EXPECT_EQ(update_turn_text(g_store, "nope", "x").error(), "turn not found");
}

TEST_F(LocalData, CreateLocalThreadStoresWhatItAnswers) {
  // A blank title counts as no title and becomes "New Chat". A blank project name becomes an
  // absent one, not an empty string.
  auto r = create_local_thread(g_store, "chatgpt", std::string("   "), std::string(" \t "));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->service, "chatgpt");
  EXPECT_EQ(r->remote_thread_id, "local-chatgpt-" + std::to_string(r->last_updated));
  // The id is spelled out by hand once and then taken from remote_thread_local_id. A changed
  // derivation fails here, which matters because ids already stored would no longer match.
  EXPECT_EQ(r->id, "thread_" + sha1_hex("chatgpt:" + r->remote_thread_id));
  EXPECT_EQ(r->id, remote_thread_local_id("chatgpt", r->remote_thread_id));
  EXPECT_EQ(r->title, "New Chat");
  EXPECT_FALSE(r->project_name.has_value());
  auto listed = list_cached_threads(g_store);
  ASSERT_EQ(listed->size(), 1u);
  // Comparing the JSON forms covers every field that result_form puts out, so the created record
  // and the listed one cannot drift apart in any of them.
  EXPECT_EQ(dump_compact(result_form((*listed)[0])), dump_compact(result_form(*r)));

  auto named = create_local_thread(g_store, "claude", std::string("  Plans "), std::string(" Home "));
  EXPECT_EQ(named->title, "Plans");
  EXPECT_EQ(named->project_name, "Home");
  EXPECT_EQ(create_local_thread(g_store, "claude", std::nullopt, std::nullopt)->title, "New Chat");
}

// The odd values have their reasons. 1099511627776 is 2^40, whose low 32 bits are zero, so a flag
// read as a 32-bit integer would turn false. The cast title holds the byte FF, a C3 without its
// continuation and the surrogate ED A0 80, none of it valid UTF-8.
TEST_F(LocalData, TheListAnswerIsTheTextOfItsRecords) {
  // Flags of every stored form, null and empty optionals, texts that need escaping or
  // replacing; then a row whose title is not text.
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind, project_name, "
      "workspace_id, workspace_origin, user_titled, is_deleted, user_hidden) VALUES "
      "('a', 'chatgpt', 'c-a', 'say \"hi\" \\ now', 5, 'imported', '', NULL, 'adopted', 2, -1, 1099511627776), "
      "('b', 'claude', 'c-b', 'tab' || char(9) || 'ctl' || char(1) || ' 数据 🙂', 4, 'local', 'Home', 'w', NULL, '1', 0, 'x'), "
      "('c', 'chatgpt', 'c-c', CAST(x'62616420ff20c320eda080' AS TEXT), -3, 'imported', NULL, NULL, NULL, 1, 1, 0)");
  // Holds the two ways of listing against each other: both succeed with equal text, or both fail
  // with equal errors. It sets no expected text of its own, so it fits whatever rows the table
  // holds at the time.
  auto same = [] {
    auto records = list_cached_threads(g_store);
    auto answer = list_cached_threads_answer(g_store);
    ASSERT_EQ(records.ok(), answer.ok());
    if (!records) {
      EXPECT_EQ(answer.error(), records.error());
      return;
    }
    ASSERT_NE(carried_json_text(*answer), nullptr);
    EXPECT_EQ(answer_text(*answer), dump_compact(result_form(*records)));
  };
  same();
  sql("DELETE FROM threads");
  same();  // "[]"
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) VALUES "
      "('d', 'chatgpt', 'c-d', 'fine', 2, 'imported'), ('e', 'chatgpt', 'c-e', 42, 1, 'imported')");
  same();
}

// The pieces a streamed list hands over, and how it ended.
struct KeptPieces : AnswerTextStream {
  std::string text;
  int pieces = 0;
  // A list rather than a flag, so that a missing end and a second end both show up in the
  // comparison.
  std::vector<bool> ends;
  void write(const char* p, std::size_t n) override {
    text.append(p, n);
    ++pieces;
  }
  void end(bool complete) override { ends.push_back(complete); }
};

TEST_F(LocalData, TheStreamedListIsTheAnswersTextInPieces) {
  // Untidy rows as in the whole answer's test, and enough long titles for several pieces.
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind, project_name, "
      "workspace_id, workspace_origin, user_titled, is_deleted, user_hidden) VALUES "
      "('a', 'chatgpt', 'c-a', 'say \"hi\" \\ now', 5, 'imported', '', NULL, 'adopted', 2, -1, 1099511627776), "
      "('b', 'claude', 'c-b', 'tab' || char(9) || 'ctl' || char(1) || ' 数据 🙂', 4, 'local', 'Home', 'w', NULL, '1', 0, 'x'), "
      "('c', 'chatgpt', 'c-c', CAST(x'62616420ff20c320eda080' AS TEXT), -3, 'imported', NULL, NULL, NULL, 1, 1, 0)");
  // 600 titles of over 300 characters make more than 180,000 characters, enough to need several
  // pieces. Their times run from 101 to 700, so newest first puts them ahead of the three untidy
  // rows, which then fall into the late part of the text.
  sql("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 600) "
      "INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
      "SELECT 'long-' || k, 'chatgpt', 'c-long-' || k, 'Straße ' || printf('%.300c', 'x') || k, 100 + k FROM n");
  auto whole = list_cached_threads_answer(g_store);
  ASSERT_TRUE(whole.ok()) << whole.error();
  KeptPieces kept;
  ASSERT_TRUE(write_cached_threads_text(g_store, kept).ok());
  // The pieces joined must equal the whole answer byte for byte, wherever the cuts fall, including
  // a cut near the two-byte ß.
  EXPECT_EQ(kept.text, answer_text(*whole));
  EXPECT_GT(kept.pieces, 2);
  EXPECT_EQ(kept.ends, std::vector<bool>{true});

  KeptPieces none;  // an empty list is one piece too
  sql("DELETE FROM threads");
  ASSERT_TRUE(write_cached_threads_text(g_store, none).ok());
  EXPECT_EQ(none.text, "[]");
  EXPECT_EQ(none.ends, std::vector<bool>{true});
}

TEST_F(LocalData, ARowThatStopsTheStreamedListIsItsError) {
  // The row that is not a record comes last, after pieces have gone out, or alone; either way
  // the error is the whole answer's and the stream hears that its text was cut short.
  auto stopped_as_whole = [](bool after_pieces) {
    auto whole = list_cached_threads_answer(g_store);
    ASSERT_FALSE(whole.ok());
    KeptPieces kept;
    auto streamed = write_cached_threads_text(g_store, kept);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error(), whole.error());
    EXPECT_EQ(kept.pieces > 0, after_pieces);
    // When the first row already fails, nothing is written and end is not called: the caller
    // learns of it from the returned error alone. After pieces have gone out, end is called once
    // with false, because the receiver already holds half a list.
    EXPECT_EQ(kept.ends, after_pieces ? std::vector<bool>{false} : std::vector<bool>{});
  };
  // A blob stays a blob whatever the column's declared type, so this title is certain not to be
  // text.
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
      "VALUES ('bad', 'chatgpt', 'c-bad', x'00ff', 1)");
  stopped_as_whole(false);
  sql("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 600) "
      "INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
      "SELECT 'long-' || k, 'chatgpt', 'c-long-' || k, printf('%.300c', 'y'), 100 + k FROM n");
  // The new rows have times 101 to 700 and the bad one has 1, so it is met last, after pieces have
  // been handed over.
  stopped_as_whole(true);
}

TEST_F(LocalData, TwoCreatesInOneMillisecondDoNotClash) {
  // Rows already holding the ids of the next two seconds stand in for a create a moment ago.
  std::int64_t now = now_ms_or_zero();
  {
    Db d = db();
    // One transaction around the 2,000 inserts saves a commit for each. The reserved milliseconds
    // begin at now, so slow seeding would use up the very span it reserves.
    ASSERT_TRUE(d.exec("BEGIN").ok());
    for (std::int64_t ms = now; ms < now + 2000; ++ms) {
      std::string remote = "local-chatgpt-" + std::to_string(ms);
      ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                        "VALUES (?1, 'chatgpt', ?2, 'x', ?3)",
                        remote_thread_local_id("chatgpt", remote), remote, ms).ok());
    }
    ASSERT_TRUE(d.exec("COMMIT").ok());
  }
  auto r = create_local_thread(g_store, "chatgpt", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  // The create's millisecond is taken unless the machine paused past the two seconds.
  const bool taken = r->last_updated < now + 2000;
  // The suffix goes on the remote id alone and last_updated stays the plain millisecond. If
  // 1700000000123 is taken, the new thread gets "local-chatgpt-1700000000123-2" with last_updated
  // 1700000000123.
  EXPECT_EQ(r->remote_thread_id, "local-chatgpt-" + std::to_string(r->last_updated) + (taken ? "-2" : ""));
  // The id is derived from the remote id with its suffix. Derived from the plain one it would meet
  // the seeded row's primary key.
  EXPECT_EQ(r->id, remote_thread_local_id("chatgpt", r->remote_thread_id));
  // The 2,000 seeded rows plus the new one: the clash replaced nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM threads"), "2001");
}

TEST_F(LocalData, RenameTrimsAndAnswersTheStoredRow) {
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, user_titled, project_name)"
      " VALUES ('t1', 'chatgpt', 'c1', 'Old', 5, 1, 'P')");
  auto r = rename_thread(g_store, "t1", "  New name \n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "New name");
  // These two were seeded in the row and are not arguments of the rename, so the answer must have
  // been read from the store.
  EXPECT_TRUE(r->user_titled);
  EXPECT_EQ(r->project_name, "P");
  // Seeded as 5, so a larger value shows that a rename moves the thread's time, unlike the flag
  // setters in the next test.
  EXPECT_GT(r->last_updated, 5);
  EXPECT_EQ(one("SELECT title FROM threads WHERE id = 't1'"), "New name");
  EXPECT_EQ(rename_thread(g_store, "unknown", "x").error(), "thread not found");
}

TEST_F(LocalData, FlagsAndListingOrder) {
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES"
      " ('a', 'chatgpt', 'c1', 'A', 10), ('b', 'chatgpt', 'c2', 'B', 10), ('c', 'claude', 'c3', 'C', 20)");
  ASSERT_TRUE(set_thread_hidden(g_store, "a", true).ok());
  ASSERT_TRUE(set_thread_deleted(g_store, "b", true).ok());
  auto listed = list_cached_threads(g_store);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> order;
  for (const auto& t : *listed) order.push_back(t.id + (t.user_hidden ? "h" : "") + (t.is_deleted ? "d" : ""));
  // Hidden and deleted threads stay in the list and carry their flags. c comes first with time 20,
  // while a and b tie at 10.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "bd", "ah"}));
  // Setting a flag must leave last_updated alone, or hiding a thread would move it up the list.
  EXPECT_EQ(one("SELECT group_concat(last_updated) FROM threads WHERE id IN ('a', 'b')"), "10,10");
  ASSERT_TRUE(set_thread_hidden(g_store, "a", false).ok());
  EXPECT_EQ(one("SELECT user_hidden FROM threads WHERE id = 'a'"), "0");
}

TEST_F(LocalData, DeleteRemovesTheThreadsOwnRowsInOneTransaction) {
  // Gives t1 a row in every table counted below, and t2 a thread and a turn that must survive.
  // Memory m2 belongs to a collection, m1 to none. Several inserts name no columns, so they depend
  // on the tables' column count and order.
  auto seed = [&] {
    sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES"
        " ('t1', 'chatgpt', 'c1', 'A', 1), ('t2', 'chatgpt', 'c2', 'B', 1);"
        "INSERT INTO turns (id, thread_id, role, created_at) VALUES ('u1', 't1', 'user', 1), ('u2', 't2', 'user', 1);"
        "INSERT INTO memories (id, thread_id, category, content, created_at, collection_name) VALUES"
        " ('m1', 't1', 'c', 'x', 1, NULL), ('m2', 't1', 'c', 'y', 1, 'Coll');"
        "INSERT INTO thread_remote_chain VALUES ('t1', 'c0', 'chatgpt', 0, NULL);"
        "INSERT INTO summaries (thread_id, summary_type, content, covers_up_to_turn, updated_at) VALUES ('t1', 's', 'x', 1, 1);"
        "INSERT INTO send_attempts (id, thread_id, service, status, created_at, updated_at) VALUES ('a1', 't1', 'chatgpt', 'failed', 1, 1);"
        "INSERT INTO sync_audits (id, thread_id, remote_thread_id, created_at) VALUES ('s1', 't1', 'c1', 1);"
        "INSERT INTO artifact_archive (thread_id, artifact_type, artifact_source, updated_at) VALUES ('t1', 'canvas', 'x', 1);"
        "INSERT INTO memory_suggestion_dismissals VALUES ('t1', 'h', 1);");
  };
  // Packs nine counts into one string, which reads clearly as long as each stays a single digit.
  // Before the slash stand threads, turns, memories, chain and summaries; after it send attempts,
  // audits, artifacts and dismissals.
  auto counts = [&] {
    return one("SELECT (SELECT count(*) FROM threads) || (SELECT count(*) FROM turns) ||"
               " (SELECT count(*) FROM memories) || (SELECT count(*) FROM thread_remote_chain) ||"
               " (SELECT count(*) FROM summaries) || '/' || (SELECT count(*) FROM send_attempts) ||"
               " (SELECT count(*) FROM sync_audits) || (SELECT count(*) FROM artifact_archive) ||"
               " (SELECT count(*) FROM memory_suggestion_dismissals)");
  };
  seed();
  // The last delete fails: the earlier ones are rolled back with it.
  sql("CREATE TRIGGER keep_threads BEFORE DELETE ON threads BEGIN SELECT RAISE(ABORT, 'threads are locked'); END");
  // RAISE(ABORT) undoes just the statement that fired the trigger. The unchanged counts therefore
  // prove that the surrounding transaction was rolled back. The trigger's own message reaches the
  // caller.
  EXPECT_EQ(delete_thread_local_copy(g_store, "t1").error(), "threads are locked");
  EXPECT_EQ(counts(), "22211/1111");
  sql("DROP TRIGGER keep_threads");
  ASSERT_TRUE(delete_thread_local_copy(g_store, "t1").ok());
  // t2's thread and turn remain, and both memories of t1 are gone, the collected one too. The four
  // tables after the slash keep their t1 rows: the delete leaves them on purpose or not, but
  // callers can rely on finding them.
  EXPECT_EQ(counts(), "11000/1111");
  EXPECT_EQ(one("SELECT id FROM threads"), "t2");
}

TEST_F(LocalData, UpsertKeepsUserAndRealTitles) {
  std::string id = remote_thread_local_id("chatgpt", "c1");
  auto first = upsert_cached_thread_metadata(g_store, "chatgpt", "c1", " Trip ");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->origin_kind, "imported");
  // The title is stored with its outer blanks, although a title of nothing but blanks is refused.
  EXPECT_EQ(one("SELECT title || '|' || origin_kind FROM threads"), " Trip |imported");

  // The rows run in order on one thread, so each starts from the title the row before it left.
  // "cached thread " in any case marks a placeholder, which does not replace a real title. "Cached
  // threads" lacks the blank after "thread" and counts as real. With user_titled set, even a real
  // title from outside is not stored.
  struct Case {
    const char* user_titled;
    const char* title;
    const char* stored;
  } cases[] = {{"0", "Better title", "Better title"},
               {"0", "cached thread 42", "Better title"},
               {"0", "CACHED THREAD x", "Better title"},
               {"0", "Cached threads", "Cached threads"},
               {"1", "Provider's idea", "Cached threads"}};
  for (const auto& c : cases) {
    // Project and origin are set again before each call, so the check below shows that the upsert
    // leaves both columns as they were.
    sql(std::string("UPDATE threads SET user_titled = ") + c.user_titled + ", project_name = 'P', origin_kind = 'local'");
    auto r = upsert_cached_thread_metadata(g_store, "chatgpt", "c1", c.title);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->title, c.title);  // the answer carries the argument
    // The answer is not a read-back of the row: it has no project although P is stored. Callers
    // that need the stored title or project must read the thread.
    EXPECT_FALSE(r->project_name.has_value());
    EXPECT_EQ(one("SELECT title || '|' || origin_kind || '|' || project_name || '|' || (last_updated = " +
                  std::to_string(r->last_updated) + ") FROM threads"),
              std::string(c.stored) + "|local|P|1")
        << c.title;
  }
  // The derived id already taken by another conversation: the id constraint answers.
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES ('" +
      remote_thread_local_id("chatgpt", "c9") + "', 'chatgpt', 'other', 'x', 1)");
  EXPECT_EQ(upsert_cached_thread_metadata(g_store, "chatgpt", "c9", "T").error(), "UNIQUE constraint failed: threads.id");
}

TEST_F(LocalData, ChainInPositionOrder) {
  // Inserted in the order 2, 0, 1, so the right answer cannot come from insertion order. The
  // original conversation is the one at position 0.
  sql("INSERT INTO thread_remote_chain VALUES ('t1', 'r2', 'chatgpt', 2, 5), ('t1', 'r0', 'chatgpt', 0, NULL),"
      " ('t1', 'r1', 'chatgpt', 1, 3), ('t2', 'x', 'chatgpt', 0, NULL)");
  EXPECT_EQ(*get_thread_chain(g_store, "t1"), (std::vector<std::string>{"r0", "r1", "r2"}));
  EXPECT_EQ(*get_chain_original_conversation(g_store, "t1"), std::optional<std::string>("r0"));
  EXPECT_TRUE(get_thread_chain(g_store, "t3")->empty());
}

// ---- turns ----

TEST_F(LocalData, AppendLocalTurnWritesSortedRawJsonAndMovesTheThread) {
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES ('t1', 'chatgpt', 'c1', 'A', 1)");
  // Role and text are both trimmed before use. The three absent options become an empty attachment
  // list, an empty attemptId and the state provider_pending in the raw JSON.
  auto r = append_local_turn(g_store, "t1", " user ", "  hello  ", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r->content_raw_json, R"({"attachments":[],"attemptId":"","syncState":"provider_pending","text":"hello"})");
  EXPECT_EQ(r->role, "user");
  EXPECT_EQ(r->content_rendered_html, html_of("hello"));
  // The id is made from thread, role, time and rendered HTML, so a change in the rendering changes
  // the ids of new turns.
  EXPECT_EQ(r->id, stable_turn_id("t1", "user", r->created_at, html_of("hello")));
  // A missing attempt is NULL in the column but an empty string in the JSON; a query on either has
  // to allow for its own form.
  EXPECT_EQ(one("SELECT sync_state || '|' || COALESCE(attempt_id, 'NULL') || '|' || content_raw_json FROM turns"),
            "provider_pending|NULL|" + *r->content_raw_json);
  EXPECT_EQ(one("SELECT last_updated FROM threads"), std::to_string(r->created_at));
  auto listed = list_turns_for_thread(g_store, "t1");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(dump_compact(result_form((*listed)[0])), dump_compact(result_form(*r)));

  // The MIME type decides what counts as an image, not the data URL: "data:z" counts as
  // image/jpeg. The match is case-sensitive, so IMAGE/PNG gives 0, and the PDF beside the JPEG
  // adds nothing.
  struct Case {
    std::optional<std::vector<BridgeAttachmentInput>> attachments;
    std::int64_t images;
  } cases[] = {{std::vector<BridgeAttachmentInput>{{"a.png", "image/png", "data:image/png;base64,AA=="}}, 1},
               {std::vector<BridgeAttachmentInput>{{"a.png", "IMAGE/PNG", "data:x"}}, 0},
               {std::vector<BridgeAttachmentInput>{{"d.pdf", "application/pdf", "data:y"},
                                                   {"b.jpg", "image/jpeg", "data:z"}}, 1},
               {std::vector<BridgeAttachmentInput>{}, 0}};
  int n = 0;
  for (const auto& c : cases) {
    // An empty sync state that is passed in is stored as empty. The default provider_pending
    // applies when the argument is absent. The numbered text lets the queries below find each
    // turn.
    auto t = append_local_turn(g_store, "t1", "user", "img " + std::to_string(n++), c.attachments, std::string("att_1"),
                               std::string(""));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->has_images, c.images);
  }
  EXPECT_EQ(one("SELECT content_raw_json FROM turns WHERE json_extract(content_raw_json, '$.text') = 'img 0'"),
            R"({"attachments":[{"dataUrl":"data:image/png;base64,AA==","mimeType":"image/png","name":"a.png"}],)"
            R"("attemptId":"att_1","syncState":"","text":"img 0"})");
  EXPECT_EQ(one("SELECT '[' || sync_state || ']' || attempt_id FROM turns WHERE json_extract(content_raw_json, '$.text') = 'img 1'"),
            "[]att_1");

  // Empty text is accepted, unlike an empty role, and still renders to a paragraph.
  auto empty = append_local_turn(g_store, "t1", "assistant", "", std::nullopt, std::nullopt,
                                 std::string("provider_confirmed"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty->content_rendered_html, html_of(""));
  EXPECT_NE(empty->content_rendered_html->find("<p></p>"), std::string::npos);
}

TEST_F(LocalData, TurnsListInTimeThenIdOrderWhateverTheirState) {
  // b is inserted before a with the same time, so the id has to break the tie. Superseded and
  // abandoned turns are listed as well, and x, the earliest of them, stays out because it belongs
  // to t2.
  sql("INSERT INTO turns (id, thread_id, role, created_at, sync_state) VALUES"
      " ('b', 't1', 'user', 5, 'retry_superseded'), ('a', 't1', 'user', 5, 'provider_abandoned'),"
      " ('c', 't1', 'assistant', 3, 'provider_imported'), ('x', 't2', 'user', 1, 'provider_imported')");
  std::vector<std::string> ids;
  auto turns = list_turns_for_thread(g_store, "t1");
  ASSERT_TRUE(turns.ok());
  for (const auto& t : *turns) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(LocalData, UpdateTurnTextKeepsOtherMembers) {
  sql(R"(INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state, has_images) VALUES)"
      R"( ('keep', 't', 'user', '{"z":1,"text":5,"a":{"y":2,"b":[1]},"attachments":[]}', 7, 'provider_confirmed', 1),)"
      R"( ('bad', 't', 'user', 'not json', 7, 'provider_confirmed', 0),)"
      R"( ('arr', 't', 'user', '[1,2]', 7, 'provider_confirmed', 0),)"
      R"( ('nul', 't', 'user', 'null', 7, 'provider_confirmed', 0),)"
      R"( ('none', 't', 'user', NULL, 7, 'provider_confirmed', 0),)"
      R"( ('num', 't', 'user', 42, 7, 'provider_confirmed', 0))");
  ASSERT_TRUE(update_turn_text(g_store, "keep", "  edited  text ").ok());
  // The edit replaces the number under "text" and leaves the other members' values alone, but keys
  // come out sorted at both levels. Outer blanks are trimmed and the double blank inside stays.
  EXPECT_EQ(one("SELECT content_raw_json FROM turns WHERE id = 'keep'"),
            R"({"a":{"b":[1],"y":2},"attachments":[],"text":"edited  text","z":1})");
  EXPECT_EQ(one("SELECT content_rendered_html FROM turns WHERE id = 'keep'"), html_of("edited  text"));
  EXPECT_EQ(one("SELECT created_at || sync_state || has_images FROM turns WHERE id = 'keep'"),
            "7provider_confirmed1");
  // A turn stored without raw JSON takes the edit too, instead of a database read error.
  for (const char* id : {"bad", "arr", "nul", "none", "num"}) {
    auto edited = update_turn_text(g_store, id, "x");
    ASSERT_TRUE(edited.ok()) << id << ": " << edited.error();
    // Raw content that is not a JSON object has no members to keep, so the array, the null and the
    // number give way to a fresh object with just the text.
    EXPECT_EQ(one(std::string("SELECT content_raw_json FROM turns WHERE id = '") + id + "'"), R"({"text":"x"})");
  }
}

TEST_F(LocalData, CommittedTurnCountCountsPendingForClaudeOnly) {
  sql("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES"
      " ('g', 'chatgpt', 'c1', 'A', 1), ('c', 'claude', 'c2', 'B', 1);"
      "INSERT INTO turns (id, thread_id, role, created_at, sync_state) VALUES"
      " ('g1', 'g', 'user', 1, 'provider_confirmed'), ('g2', 'g', 'user', 2, 'provider_imported'),"
      " ('g3', 'g', 'user', 3, 'provider_pending'), ('g4', 'g', 'user', 4, 'provider_abandoned'),"
      " ('c1', 'c', 'user', 1, 'provider_confirmed'), ('c2', 'c', 'user', 2, 'provider_pending'),"
      " ('c3', 'c', 'user', 3, 'retry_superseded'), ('o1', 'orphan', 'user', 1, 'provider_pending')");
  // For chatgpt, confirmed and imported count and pending does not: g1 and g2. For claude, pending
  // counts too: c1 and c2, without the superseded c3. The orphan turn has no thread row to name a
  // service, so its pending state adds nothing.
  EXPECT_EQ(*get_committed_turn_count(g_store, "g"), 2);
  EXPECT_EQ(*get_committed_turn_count(g_store, "c"), 2);
  EXPECT_EQ(*get_committed_turn_count(g_store, "orphan"), 0);
}

// ---- search ----

namespace {

// A thread with turns whose raw JSON carries the given texts, 1 ms apart.
void thread_with(const std::string& id, const std::string& service, const std::string& title,
                 std::int64_t last_updated, const std::vector<std::string>& texts, int hidden = 0,
                 int deleted = 0) {
  Db d = std::move(open_db_at(g_store)).value();
  ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, user_hidden, is_deleted)"
                    " VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6)",
                    id, service, title, last_updated, hidden, deleted).ok());
  // Times and ids count up with the texts, so a later text in the list is the newer turn. The
  // thread id also serves as its remote id.
  std::int64_t at = 1;
  for (const auto& t : texts) {
    Json raw = Json::object();
    raw["text"] = t;
    ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                      id + "_" + std::to_string(at), id, dump_compact(raw), at).ok());
    ++at;
  }
}

// Keeps the order of the answer, so callers can check ranking as well as membership.
std::vector<std::string> hit_ids(const std::string& query, const std::string& service = "chatgpt") {
  auto r = search_threads(g_store, query, service);
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> out;
  if (r) for (const auto& h : *r) out.push_back(h.thread_id);
  return out;
}

// Characters, not bytes: "é" is one.
std::string chars(const std::string& s, std::size_t from, std::size_t count) {
  // Steps by the length that the lead byte announces, so the text must be valid UTF-8. For "éx"
  // with from 1 and count 1, C3 moves i to 2, start becomes 2 and the result is "x". A from past
  // the end gives an empty string, and a count past the end stops at the end.
  std::size_t i = 0, c = 0, start = std::string::npos;
  while (i < s.size() && c < from + count) {
    if (c == from) start = i;
    unsigned char b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    ++c;
  }
  if (start == std::string::npos) return "";
  return s.substr(start, i - start);
}

}  // namespace

TEST_F(LocalData, SearchTakesWildcardsAndBackslashLiterally) {
  // The threads come with near misses that match if a special character keeps its LIKE meaning.
  // Unescaped, "0%" would also find "1000" and "a_b" would find "axb".
  thread_with("pct", "chatgpt", "t1", 10, {"it is 100% sure"});
  thread_with("nopct", "chatgpt", "t2", 11, {"it is 1000 sure"});
  thread_with("under", "chatgpt", "t3", 12, {"call a_b now"});
  thread_with("nounder", "chatgpt", "t4", 13, {"call axb now"});
  thread_with("slash", "chatgpt", "t5", 14, {R"(path a\b here)"});
  thread_with("noslash", "chatgpt", "t6", 15, {"path ab here", "path a/b here"});
  thread_with("tail", "chatgpt", "t7", 16, {R"(ends with b\)"});
  EXPECT_EQ(hit_ids("0%"), std::vector<std::string>{"pct"});
  EXPECT_EQ(hit_ids("a_b"), std::vector<std::string>{"under"});
  EXPECT_EQ(hit_ids(R"(a\b)"), std::vector<std::string>{"slash"});
  // A trailing backslash must not turn the closing "%" into a literal one.
  EXPECT_EQ(hit_ids(R"(b\)"), std::vector<std::string>{"tail"});
  // Unescaped, this query would match every thread; taken literally, no text here has two percent
  // signs in a row.
  EXPECT_EQ(hit_ids("%%"), std::vector<std::string>{});
  // Traced: 5 stays, then %, _ and the backslash each get a backslash in front, and a bare % goes
  // on both ends for "contains".
  EXPECT_EQ(like_contains_pattern(R"(5%_\)"), R"(%5\%\_\\%)");
}

TEST_F(LocalData, SearchQueryLengthCaseAndScope) {
  thread_with("old", "chatgpt", "Alpha notes", 10, {"nothing here"});
  thread_with("new", "chatgpt", "Other", 20, {"the alpha test", "ALPHA again", "beta"});
  thread_with("hidden", "chatgpt", "alpha hidden", 30, {"alpha"}, 1, 0);
  thread_with("deleted", "chatgpt", "gone", 25, {"alpha gone"}, 0, 1);
  thread_with("claude", "claude", "alpha", 40, {"alpha"});
  thread_with("uni", "chatgpt", "x", 5, {"café crème"});
  // Trimmed to a single byte, the query is too short to search and answers an empty list, not an
  // error.
  EXPECT_TRUE(hit_ids(" a ").empty());
  EXPECT_TRUE(hit_ids("é").size() == 1);  // two bytes: searched
  // The hidden thread is left out while the deleted one is found. The order is by last_updated:
  // 25, 20, 10.
  EXPECT_EQ(hit_ids("al"), (std::vector<std::string>{"deleted", "new", "old"}));
  EXPECT_EQ(hit_ids("ALPHA"), (std::vector<std::string>{"deleted", "new", "old"}));
  EXPECT_EQ(hit_ids("alpha", "claude"), std::vector<std::string>{"claude"});
  EXPECT_TRUE(hit_ids("alpha", "Chatgpt").empty());

  auto hits = *search_threads(g_store, "  Alpha\t", "chatgpt");
  ASSERT_EQ(hits.size(), 3u);
  // The count is of matching turns, so "beta" adds nothing. The snippet comes from the newer of
  // the two matches.
  EXPECT_EQ(dump_compact(result_form(hits[1])),
            R"({"thread_id":"new","title":"Other","snippet":"ALPHA again","match_count":2,"last_updated":20})");
  EXPECT_EQ(hits[2].snippet, "");  // title alone matched
  EXPECT_EQ(hits[2].match_count, 0);
}

TEST(UnicodeLower, FullMappingWithFinalSigma) {
  // The capital İ becomes i plus a combining dot (CC 87), so lowering can change the number of
  // characters. A Σ that ends a word becomes ς, while one standing alone becomes σ.
  EXPECT_EQ(unicode_lower("ÉCOLE İstanbul ΟΔΟΣ Σ ABC-xyz"), "école i\xcc\x87stanbul οδος σ abc-xyz");
}

TEST_F(LocalData, SnippetStartsThirtyTwoCharactersBeforeALateMatch) {
  // Multi-byte characters before the match: positions count characters.
  std::string pad;
  for (int i = 0; i < 80; ++i) pad += i % 2 ? "é" : "x";
  // Long enough that the 180 characters of the snippet end inside the text even for the latest
  // match, so the end of the text plays no part.
  std::string tail(300, 'z');
  // p is the match's position counted from 1. 36 is the last that shows the text from its start,
  // and 37 the first that cuts.
  for (int p : {36, 37, 60}) {
    SCOPED_TRACE(p);
    // Empties the store for the next round, which inserts thread "t" again and would otherwise
    // fail on its primary key.
    SetUp();
    std::string text = chars(pad, 0, p - 1) + "Needle" + tail;
    thread_with("t", "chatgpt", "title", 1, {text});
    auto hits = *search_threads(g_store, "NEEDLE", "chatgpt");
    ASSERT_EQ(hits.size(), 1u);
    // For p = 37 the match has index 36 and the snippet begins at index 4, which is 32 characters
    // earlier, behind an ellipsis. The cut at the far end gets no mark.
    std::string want = p > 36 ? "…" + chars(text, p - 33, 180) : chars(text, 0, 180);
    EXPECT_EQ(hits[0].snippet, want);
    EXPECT_EQ(hits[0].snippet.rfind("…", 0) == 0, p > 36);
  }
}

TEST_F(LocalData, SearchAnswersAtMostFortyNewestFirst) {
  Db d = db();
  ASSERT_TRUE(d.exec("BEGIN").ok());
  for (int i = 0; i < 45; ++i) {
    std::string id = "t" + std::to_string(100 + i);
    ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES (?1, 'chatgpt', ?1, 'common word', ?2)",
                      id, static_cast<std::int64_t>(i)).ok());
  }
  ASSERT_TRUE(d.exec("COMMIT").ok());
  auto ids = hit_ids("common");
  ASSERT_EQ(ids.size(), 40u);
  // Times run from 0 to 44, so the newest is t144 and the fortieth is the one with time 5, t105.
  // Titles alone match here, so the limit counts threads without turns as well.
  EXPECT_EQ(ids.front(), "t144");
  EXPECT_EQ(ids.back(), "t105");
}

TEST_F(LocalData, SyncAuditsTwentyNewestFirst) {
  Db d = db();
  // Times run from 1000 to 1024, and the newest twenty end at 1005. all_turns repeats the time,
  // which ties the other fields to their row.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(d.run("INSERT INTO sync_audits (id, thread_id, remote_thread_id, created_at, selected_by, all_turns)"
                      " VALUES (?1, 't1', 'r', ?2, CASE WHEN ?2 % 2 = 0 THEN 'dom' END, ?2)",
                      "a" + std::to_string(i), static_cast<std::int64_t>(1000 + i)).ok());
  }
  auto audits = list_sync_audits(g_store, "t1");
  ASSERT_TRUE(audits.ok()) << audits.error();
  ASSERT_EQ(audits->size(), 20u);
  EXPECT_EQ(audits->front().created_at, 1024);
  EXPECT_EQ(audits->back().created_at, 1005);
  EXPECT_EQ(audits->front().selected_by, "dom");
  // The CASE has no ELSE, so odd times store NULL, which the listing turns into an empty string.
  EXPECT_EQ((*audits)[1].selected_by, "");
  EXPECT_EQ((*audits)[1].all_turns, 1023);
}

// A write transaction that reads before it writes, begun while another connection holds the
// write lock (as the search index's build does): it waits its turn instead of being refused.
TEST(Transactions, AWriteThatReadsFirstWaitsForAWriterAlreadyHoldingTheLock) {
  orv::testing::ScratchDir dir;
  const auto file = dir / "store.sqlite";
  {
    auto db = orv::open_db_at(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1);"));
  }
  // The lock is held per connection, so two are needed for one to block the other.
  auto holder = orv::open_db_at(file);
  auto writer = orv::open_db_at(file);
  ASSERT_TRUE(holder.ok() && writer.ok());
  // IMMEDIATE takes the write lock at once, so it is held before the second transaction is asked
  // for.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));
  std::promise<void> began;
  // The commit runs on its own thread because the main one is blocked in Transaction::begin until
  // the lock is free.
  std::thread release([&] {
    began.get_future().wait();
    (void)holder->exec("COMMIT");
  });
  // Keeps the first failure as text, so the final check comes after the threads have been joined.
  std::string error;
  {
    // The holder lets go only once this transaction has been asked for.
    std::thread ask([&] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); began.set_value(); });
    // The wait has to happen here. A transaction that began as a reader and asked for the write
    // lock later could be refused at once, because SQLite does not let a reader with an outdated
    // view start writing.
    auto tx = orv::Transaction::begin(*writer);
    bool read = false;
    if (tx) {
      auto count = writer->prepare("SELECT count(*) FROM t");
      read = count && count->first_row();
    }
    // Joined before the checks that can leave the test: destroying a thread that is still joinable
    // ends the process.
    ask.join();
    if (!tx) {
      error = tx.error().message;
    } else {
      ASSERT_TRUE(read);
      if (auto r = writer->run("INSERT INTO t VALUES (3)"); !r) error = r.error().message;
      if (error.empty()) {
        if (auto c = tx->commit(); !c) error = c.error().message;
      }
    }
  }
  release.join();
  EXPECT_EQ(error, "");
}

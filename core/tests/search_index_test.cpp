#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "core/store_file.hpp"
#include "core/json.hpp"
#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/tests/db_fixture.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Words of mixed scripts, cases and accents, the LIKE wildcards and the index's own syntax.
const std::vector<std::string> kWords = {
    "the", "lazy", "dog", "Quick", "brown", "FOX", "café", "CAFÉ", "Café", "cafe", "naïve", "Straße",
    "привет", "Привет", "мир", "日本語", "テキスト", "中文", "Ελλάδα", "σοφία", "🙂", "מילה", "عربى",
    "100%", "a_b", "50%_off", "back\\slash", "\"quoted\"", "it's", "NEAR(a", "b)", "foo*", "text:foo",
    "AND", "OR", "NOT", "^start", "-minus", "col:umn", "{x}", "[y]", "ab", "ba", "x"};

std::string raw_json(const std::string& text) {
  Json raw = Json::object();
  raw["text"] = text;
  return dump_compact(raw);
}

// How the turns of the threads lie over the rowids: each thread's together, as an import writes
// them, or interleaved across the threads, as a user who keeps many conversations going makes them.
enum class Layout { Together, Interleaved };

// A store of a few thousand turns of a few hundred characters; a rare word in one old turn.
void fill_store(const fs::path& db_path, Layout layout = Layout::Together) {
  Db d = std::move(open_db_at(db_path)).value();
  ASSERT_TRUE(init_db_on(d).ok());
  std::mt19937 rng(42);
  ASSERT_TRUE(d.exec("BEGIN").ok());
  constexpr int kThreads = 120, kTurns = 25;
  for (int t = 0; t < kThreads; ++t) {
    std::string id = "thread" + std::to_string(t);
    std::string service = t % 5 == 4 ? "claude" : "chatgpt";
    std::string title = t % 7 == 0 ? "Notes on " + kWords[t % kWords.size()] : "Chat " + std::to_string(t);
    ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, user_hidden)"
                      " VALUES (?1, ?2, ?1, ?3, ?4, ?5)",
                      id, service, title, static_cast<std::int64_t>(1000 + t / 2), t % 11 == 3 ? 1 : 0).ok());
  }
  for (int n = 0; n < kThreads * kTurns; ++n) {
    const bool together = layout == Layout::Together;
    const int t = together ? n / kTurns : n % kThreads;
    const int k = together ? n % kTurns : n / kThreads;
    std::string id = "thread" + std::to_string(t);
    std::string text;
    std::size_t length = 200 + rng() % 600;
    while (text.size() < length) text += kWords[rng() % kWords.size()] + (rng() % 9 ? " " : "\n");
    if (t == 6 && k == 2) text += " zephyrquill";
    // Some turns share a time, so the newest match needs the tie rule.
    std::int64_t at = k - k % 3;
    std::string raw = k == 5 ? std::string(R"({"parts":["no text member"]})") : raw_json(text);
    ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                      id + "_" + std::to_string(k), id, k % 2 ? "assistant" : "user", raw, at).ok());
  }
  ASSERT_TRUE(d.exec("COMMIT").ok());
}

std::string answer(const Result<std::vector<ThreadSearchHit>>& r) {
  if (!r) return "error: " + r.error();
  return dump_compact(result_form(*r));
}

// The scan's statement as SQLite alone reads it, each turn's text through its own json_extract,
// stepped on a bare connection that has none of the store's own functions. Its rows, or SQLite's
// error text.
std::string plain_scan(const fs::path& store, const std::string& query, const std::string& service) {
  std::string sql = kSearchThreadsSql;
  const std::string ours = "turn_text(u.content_raw_json)", plain = "json_extract(u.content_raw_json, '$.text')";
  for (auto at = sql.find(ours); at != std::string::npos; at = sql.find(ours, at)) sql.replace(at, ours.size(), plain);
  const std::string trimmed = trim_unicode(query);
  if (trimmed.size() < 2) return dump_compact(result_form(std::vector<ThreadSearchHit>{}));
  std::string pattern = like_contains_pattern(trimmed), key = unicode_lower(trimmed);
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, service.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, key.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<ThreadSearchHit> hits;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int i) {
      auto* t = sqlite3_column_text(st, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    hits.push_back({text(0), text(1), text(4), sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 2)});
  }
  std::string out = rc == SQLITE_DONE ? dump_compact(result_form(hits)) : "error: " + std::string(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class SearchIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { master_ = master_of(Layout::Together); }
  static void TearDownTestSuite() {
    for (auto& m : masters_) {
      delete m;
      m = nullptr;
    }
    master_ = nullptr;
  }
  // Each layout's store is built once, with its index.
  static ScratchDir* master_of(Layout layout) {
    ScratchDir*& m = masters_[static_cast<int>(layout)];
    if (!m) {
      m = new ScratchDir;
      fill_store(*m / "orvanel.sqlite", layout);
      auto built = keep_search_index(*m / "orvanel.sqlite", nullptr, nullptr);
      EXPECT_TRUE(built.ok()) << built.error();
    }
    return m;
  }
  virtual Layout layout() const { return Layout::Together; }
  void SetUp() override {
    master_ = master_of(layout());
    store_ = dir_ / "orvanel.sqlite";
    fs::copy_file(*master_ / "orvanel.sqlite", store_);
    // As at a start: the copy's index serves once it has been checked.
    auto checked = keep_search_index(store_, nullptr, nullptr);
    ASSERT_TRUE(checked.ok()) << checked.error();
  }
  Db db() const { return std::move(open_db_at(store_)).value(); }

  // The search's answer equals the scan's, with its own budget and with one that sends it to
  // the index at once; so does the index's, where it serves, whichever way it decides the
  // threads whose turns lie below its pages, and whether the query's rarest piece sieves it. Answers
  // whether the index served.
  bool expect_same(const std::string& query, const std::string& service = "chatgpt") {
    SCOPED_TRACE("query " + query + " on " + service);
    std::string scan = answer(search_threads_by_scan(store_, query, service));
    // The scan reads each text with the store's own function; SQLite's own reader answers alike.
    std::string plain = plain_scan(store_, query, service);
    if (plain.rfind("error: ", 0) == 0) {
      EXPECT_NE(scan.find(plain.substr(7)), std::string::npos) << scan;
    } else {
      EXPECT_EQ(scan, plain);
    }
    EXPECT_EQ(answer(search_threads(store_, query, service)), scan);
    EXPECT_EQ(answer(search_threads(store_, query, service, nullptr, 1)), scan);
    bool served = true;
    for (auto way : {IndexRoadWay::Weighed, IndexRoadWay::Pages, IndexRoadWay::OwnTurns, IndexRoadWay::SieveListed,
                     IndexRoadWay::SieveMapped, IndexRoadWay::PhraseMapped}) {
      SCOPED_TRACE(static_cast<int>(way));
      auto indexed = search_threads_by_index(store_, query, service, way);
      if (indexed) {
        EXPECT_EQ(answer(*indexed), scan);
      }
      served = served && indexed.has_value();
    }
    return served;
  }
  std::vector<std::string> hit_ids(const std::string& query) {
    std::vector<std::string> out;
    auto r = search_threads(store_, query, "chatgpt");
    EXPECT_TRUE(r.ok());
    if (r) for (const auto& h : *r) out.push_back(h.thread_id);
    return out;
  }

  static ScratchDir* master_;
  static ScratchDir* masters_[2];
  ScratchDir dir_;
  fs::path store_;
};

ScratchDir* SearchIndex::master_ = nullptr;
ScratchDir* SearchIndex::masters_[2] = {nullptr, nullptr};

// The same cases on both layouts: every road answers the scan's rows, order, snippets and counts
// whether a thread's turns lie together or spread over all rowids.
class SearchIndexLayouts : public SearchIndex, public ::testing::WithParamInterface<Layout> {
 protected:
  Layout layout() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothLayouts, SearchIndexLayouts, ::testing::Values(Layout::Together, Layout::Interleaved),
                         [](const auto& info) { return info.param == Layout::Together ? "Together" : "Interleaved"; });

}  // namespace

TEST_P(SearchIndexLayouts, AnswersExactlyWhatTheScanAnswers) {
  const std::vector<std::string> queries = {
      // rare and common words, ASCII case
      "zephyrquill", "ZephyrQuill", "the", "lazy dog", "quick brown", "QUICK", "fox", "Notes on",
      // accents: the rule folds ASCII letters only
      "café", "CAFÉ", "Café", "cafe", "naïve", "NAÏVE", "Straße", "STRASSE",
      // other scripts, where case is not folded by the rule but is by the index
      "привет", "Привет", "ПРИВЕТ", "日本語", "テキスト", "中文 テキ", "Ελλάδα", "ΣΟΦΊΑ", "🙂 🙂", "מילה", "عربى",
      // wildcards and backslashes are literal
      "100%", "0% s", "a_b", "50%_off", "%_o", "back\\slash", "k\\s", "___", "%%%",
      // the index's own syntax is literal too
      "\"quoted\"", "\"quo", "it's", "NEAR(a b)", "NEAR(a", "foo*", "text:foo", "col:umn", "AND", "a OR b",
      "NOT", "^start", "-minus", "{x} [y]", "* *", "\"\"\"",
      // found in no turn
      "absent word", "no text member"};
  std::size_t served = 0;
  for (const auto& q : queries) served += expect_same(q) ? 1 : 0;
  EXPECT_GE(served, queries.size() - 12) << "most queries are served by the index";
  EXPECT_TRUE(expect_same("zephyrquill"));
  EXPECT_TRUE(expect_same("привет"));
  expect_same("zephyrquill", "claude");
  expect_same("привет", "claude");
  expect_same("the", "claude");
}

// One and two characters, Chinese and Japanese words among them: the index answers them too,
// including where they stand only in a turn's last characters or make up its whole text.
TEST_P(SearchIndexLayouts, ShortQueriesAnswerFromTheIndexWithTheScansRows) {
  {
    Db d = db();
    drop_search_index_trust(d);
  }
  // Written before the build and after it: the build and the triggers both keep them.
  auto write_tails = [&](const std::string& n) {
    for (const std::string text : {"尾巴", "一个尾巴", "é", "the end is zq", "Ends on Qz", "x", "日本"}) {
      ASSERT_TRUE(append_local_turn(store_, "thread" + n, "user", text, std::nullopt, std::nullopt, std::nullopt).ok());
    }
  };
  write_tails("3");
  ASSERT_TRUE(keep_search_index(store_, nullptr, nullptr).ok());
  write_tails("8");
  ASSERT_TRUE(update_turn_text(store_, "thread9_0", "edited to end with 尾").ok());
  const std::vector<std::string> queries = {"ab", "AB", "Ab", "ba", "日本", "本語", "中文", "文", "日", "é", "É",
                                            "🙂", "%%", "_b", "尾巴", "巴", "尾", "zq", "ZQ", "qz", "Qz",
                                            "d\\", "\\s", "é ", " 本 "};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(expect_same(q)) << "the index serves it";
    SearchRoad road = SearchRoad::Scan;
    EXPECT_EQ(answer(search_threads(store_, q, "chatgpt", &road, 1)), answer(search_threads_by_scan(store_, q, "chatgpt")));
    EXPECT_EQ(road, SearchRoad::Index);
  }
  EXPECT_NE(answer(search_threads_by_scan(store_, "尾巴", "chatgpt")), "[]");
  EXPECT_NE(answer(search_threads_by_scan(store_, "zq", "chatgpt")), "[]");
  EXPECT_NE(answer(search_threads_by_scan(store_, "尾", "chatgpt")), "[]");
  Db d = db();
  EXPECT_TRUE(search_index_sound(d));
}

// A short query's pieces are listed from the index once and kept while the index is unchanged:
// a piece that a later write brings (a word that begins with the query, then one that ends a
// turn with it) is found by the next search, on every road.
TEST_F(SearchIndex, AShortQueryFindsThePiecesEachWriteBrings) {
  struct Step {
    std::string thread;
    std::string text;  // nothing: no write before the search
  };
  const std::vector<Step> steps = {{"", ""}, {"", ""}, {"thread2", "a qjx word"}, {"", ""},
                                   {"thread5", "it ends on qj"}, {"thread6", "and QJY too"}};
  std::size_t found = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    if (!step.text.empty()) {
      ASSERT_TRUE(append_local_turn(store_, step.thread, "user", step.text, std::nullopt, std::nullopt, std::nullopt).ok());
    }
    EXPECT_TRUE(expect_same("qj"));
    SearchRoad road = SearchRoad::Scan;
    auto hits = search_threads(store_, "qj", "chatgpt", &road, 1);
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ(road, SearchRoad::Index);
    EXPECT_GE(hits->size(), found);
    found = hits->size();
  }
  EXPECT_EQ(found, 3u);
}

TEST_F(SearchIndex, PastTheBudgetEveryWordAnswersFromTheIndex) {
  struct Case {
    std::string query;
    SearchRoad road;
  };
  // A budget of one step: the index is asked as soon as the scan begins, however common the
  // word and however short.
  const std::vector<Case> cases = {
      {"zephyrquill", SearchRoad::Index}, {"absent word", SearchRoad::Index}, {"\"zephyrquill\"", SearchRoad::Index},
      {"the", SearchRoad::Index},         {"привет", SearchRoad::Index},      {"lazy", SearchRoad::Index},
      {"ab", SearchRoad::Index}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SearchRoad road = SearchRoad::Scan;
    std::string got = answer(search_threads(store_, c.query, "chatgpt", &road, 1));
    EXPECT_EQ(got, answer(search_threads_by_scan(store_, c.query, "chatgpt")));
    EXPECT_EQ(road, c.road);
  }
}

// A caller's stop ends the search inside its statement, on the scan and on the index's road:
// it answers that it was stopped, never rows, and leaves the store as it was.
TEST_F(SearchIndex, AStoppedSearchEndsInsideItsStatementAndAnswersNoRows) {
  for (std::int64_t budget : {kSearchScanBudget * 1000, std::int64_t{1}}) {
    SCOPED_TRACE(budget);
    int asked = 0;
    SearchControl control{[&] { return ++asked > 3; }};
    auto r = search_threads(store_, "zephyrquill", "chatgpt", nullptr, budget, &control);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kSearchStopped);
    EXPECT_EQ(asked, 4) << "stopped at the first look after the stop";
  }
  ASSERT_TRUE(append_local_turn(store_, "thread0", "user", "zephyrquill once more", std::nullopt, std::nullopt,
                                std::nullopt).ok());
  SearchControl never{[] { return false; }};
  auto hits = search_threads(store_, "zephyrquill", "chatgpt", nullptr, kSearchScanBudget, &never);
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(answer(hits), answer(search_threads_by_scan(store_, "zephyrquill", "chatgpt")));
}

// The scan statement's own virtual-machine steps for a query, the measure its budget counts:
// the steps taken when each of its rows came, and at its end.
std::vector<int> scan_steps(Db& d, const std::string& query) {
  std::vector<int> out;
  auto st = d.prepare(kSearchThreadsSql);
  EXPECT_TRUE(st.ok());
  if (!st) return {0};
  EXPECT_TRUE(st->bind_all(like_contains_pattern(query), std::string("chatgpt"), unicode_lower(query)).ok());
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row.ok());
    out.push_back(sqlite3_stmt_status(st->handle(), SQLITE_STMTSTATUS_VM_STEP, 0));
    if (!row || !*row) return out;
  }
}

// Each query within its budget takes its road and answers the scan's rows.
struct RoadCase {
  std::string query;
  std::int64_t budget;
  SearchRoad road;
};
void expect_roads(const fs::path& store, const std::vector<RoadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " within " + std::to_string(c.budget));
    SearchRoad road = SearchRoad::FullScan;
    std::string got = answer(search_threads(store, c.query, "chatgpt", &road, c.budget));
    EXPECT_EQ(road, c.road);
    EXPECT_EQ(got, answer(search_threads_by_scan(store, c.query, "chatgpt")));
    EXPECT_EQ(got.find("error"), std::string::npos);
  }
}

TEST_F(SearchIndex, TheScanAnswersInsideItsBudgetAndTheIndexPastIt) {
  std::vector<int> common, rare;
  {
    Db d = db();
    common = scan_steps(d, "the");
    rare = scan_steps(d, "zephyrquill");
  }
  ASSERT_EQ(common.size(), 41u) << "the common word fills the 40 rows";
  const int nearly_done = common[kSearchScanNearlyDone - 1];  // when that many rows have come
  // A budget the common word's scan ends inside and the rare word's scan runs past.
  const std::int64_t budget = common.back() + 1000;
  ASSERT_GT(rare.back(), budget + 1000) << "the rare word's scan reads every turn";
  ASSERT_GT(rare.front(), budget + 1000) << "and finds its thread late";
  ASSERT_GT(nearly_done, 1000);
  expect_roads(store_, {
      {"the", budget, SearchRoad::Scan},              // done inside the budget: the index is not asked
      {"zephyrquill", budget, SearchRoad::Index},     // stopped past it, the index's few candidates answer
      {"the", nearly_done - 300, SearchRoad::Index},  // past it with few rows: the index, however common
      {"the", nearly_done + 300, SearchRoad::Scan},   // past it nearly done: it goes on, the index not asked
      {"ab", 1, SearchRoad::Index},                   // two characters: the index too
      {"zephyrquill", rare.back() + 1000, SearchRoad::Scan},
  });

  // A stopped scan leaves nothing behind: a write right after it goes through, and the next
  // searches, stopped again or not, find it.
  SearchRoad road = SearchRoad::Scan;
  ASSERT_EQ(answer(search_threads(store_, "zephyrquill", "chatgpt", &road, budget)).find("error"), std::string::npos);
  ASSERT_EQ(road, SearchRoad::Index);
  ASSERT_TRUE(append_local_turn(store_, "thread0", "user", "one more zephyrquill", std::nullopt, std::nullopt,
                                std::nullopt).ok());
  for (std::int64_t b : {budget, static_cast<std::int64_t>(rare.back()) + 1000}) {
    auto hits = search_threads(store_, "zephyrquill", "chatgpt", nullptr, b);
    ASSERT_TRUE(hits.ok()) << hits.error();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().thread_id, "thread0");
    EXPECT_EQ(answer(hits), answer(search_threads_by_scan(store_, "zephyrquill", "chatgpt")));
  }

  // Where the index is not built, the scan runs unbounded.
  {
    Db d = db();
    drop_search_index_trust(d);
  }
  EXPECT_EQ(answer(search_threads(store_, "zephyrquill", "chatgpt", &road, 1)),
            answer(search_threads_by_scan(store_, "zephyrquill", "chatgpt")));
  EXPECT_EQ(road, SearchRoad::Scan);
}

TEST_F(SearchIndex, AWordInThousandsOfTurnsStillAnswersFromTheIndex) {
  // Turns of one word spread over old and new threads, written one batch at a time.
  auto add = [&](int from, int to) {
    Db d = db();
    ASSERT_TRUE(d.exec("BEGIN").ok());
    for (int n = from; n < to; ++n) {
      std::string thread = "thread" + std::to_string((n * 37) % 120);
      ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                        "grow_" + std::to_string(n), thread, raw_json("note " + std::to_string(n) + " of marmoset"),
                        static_cast<std::int64_t>(n % 40))
                      .ok());
    }
    ASSERT_TRUE(d.exec("COMMIT").ok());
  };
  // However many turns hold it: a word in a few thousand turns of few threads is what the scan
  // finds late and the index finds at once.
  int added = 0;
  for (auto [to, road] : {std::pair{3, SearchRoad::Index}, std::pair{1000, SearchRoad::Index},
                          std::pair{1001, SearchRoad::Index}, std::pair{4000, SearchRoad::Index}}) {
    SCOPED_TRACE(to);
    add(added, to);
    added = to;
    SearchRoad taken = SearchRoad::Scan;
    std::string got = answer(search_threads(store_, "Marmoset", "chatgpt", &taken, 1));
    EXPECT_EQ(taken, road);
    EXPECT_EQ(got, answer(search_threads_by_scan(store_, "Marmoset", "chatgpt")));
    EXPECT_NE(got, "[]");
  }
}

// The index's road reads its candidates newest first a page at a time and walks the threads
// newest first: the answer is the scan's however the threads' order and the turns' order differ,
// and whether a thread is decided by the pages or by reading its own older turns.
TEST_P(SearchIndexLayouts, ThePagedRoadAnswersTheScansRowsWhateverTheOrderOfThreadsAndTurns) {
  struct Change {
    std::string name;
    std::vector<std::string> sql;
  };
  // Each change is made on top of the ones before.
  const std::vector<Change> changes = {
      {"as written: the newest threads hold the newest turns", {}},
      {"old threads updated last: their turns are the oldest rowids",
       {"UPDATE threads SET last_updated = 5000 + CAST(substr(id, 7) AS INTEGER) WHERE CAST(substr(id, 7) AS INTEGER) < 30"}},
      {"a word in several pages, its turns spread over every thread",
       {"WITH RECURSIVE n(value) AS (SELECT 0 UNION ALL SELECT value + 1 FROM n WHERE value < 599) "
        "INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
        "SELECT 'spread' || value, 'thread' || ((value * 37) % 120), 'user', "
        "json_object('text', 'spread marmoset ' || value), value % 40 FROM n"}},
      {"the threads' order shuffled against their turns",
       {"UPDATE threads SET last_updated = (CAST(substr(id, 7) AS INTEGER) * 53) % 120"}},
      {"one thread holds most of a word's turns and is the oldest",
       {"WITH RECURSIVE n(value) AS (SELECT 0 UNION ALL SELECT value + 1 FROM n WHERE value < 399) "
        "INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
        "SELECT 'deep' || value, 'thread5', 'assistant', json_object('text', 'deep marmoset ' || value), value "
        "FROM n",
        "UPDATE threads SET last_updated = -1 WHERE id = 'thread5'"}},
      {"equal times: the tie rule orders them",
       {"UPDATE threads SET last_updated = 7 WHERE CAST(substr(id, 7) AS INTEGER) % 3 = 0"}},
  };
  const std::vector<std::string> queries = {"the", "lazy dog", "marmoset", "spread marmoset 1", "deep", "Notes on",
                                            "zephyrquill", "ab", "日本", "é", "absent word"};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    for (const auto& sql : change.sql) ASSERT_TRUE(db().exec(sql.c_str()).ok()) << sql;
    for (const auto& q : queries) {
      SCOPED_TRACE(q);
      EXPECT_TRUE(expect_same(q));
      SearchRoad road = SearchRoad::Scan;
      (void)search_threads(store_, q, "chatgpt", &road, 1);
      EXPECT_EQ(road, SearchRoad::Index);
    }
  }
}

// A turn whose stored text is not JSON holds the word: the scan fails on it only when it reaches
// its thread before the 40th found, and so does every road of the index (a road that reads every
// candidate leaves the rule's error to the threads its walk reaches).
TEST_P(SearchIndexLayouts, ATurnThatIsNotJsonFailsEveryRoadOnlyWhereTheScanFails) {
  struct Case {
    std::string name;
    std::string thread;  // where the turn is written, on top of the cases before
    std::string query;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a common word: its 40 threads are found before the oldest", "thread0", "lazy", false},
      {"a rare phrase: every thread is reached", "thread0", "lazy words", true},
      {"in the newest thread", "thread118", "lazy", true}};
  std::string written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.thread != written) {
      ASSERT_TRUE(db().run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                           "VALUES (?1, ?2, 'user', 'lazy words, not JSON', 50)",
                           "raw_" + c.thread, c.thread)
                      .ok());
      written = c.thread;
    }
    EXPECT_EQ(answer(search_threads_by_scan(store_, c.query, "chatgpt")).rfind("error:", 0) == 0, c.fails);
    EXPECT_TRUE(expect_same(c.query));
  }
}

// A word in nearly every turn: the index's paged road reads only the pages the newest threads need
// (here the 40 shown are about half of the store's turns), not every candidate.
TEST_F(SearchIndex, TheIndexRoadReadsOnlyThePagesItsThreadsNeed) {
  struct Case {
    std::string query;
    std::string phrase;  // the index's own query for all of its candidates
  };
  const std::vector<Case> cases = {{"the", "\"the\""}, {"lazy", "\"lazy\""}, {"FOX", "\"fox\""}};
  Db d = db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto all = d.prepare("SELECT COUNT(*) FROM turns_search WHERE turns_search MATCH ?1");
    ASSERT_TRUE(all.ok());
    ASSERT_TRUE(all->bind(1, c.phrase).ok());
    ASSERT_TRUE(all->first_row().ok());
    const std::int64_t candidates = all->int64(0).value();
    ASSERT_GT(candidates, 1000) << "a word of most turns";
    const std::uint64_t before = search_index_rows_read();
    // The paged way itself: the weighed one may read every candidate where its timings say that
    // costs less, which a loaded machine can.
    auto indexed = search_threads_by_index(store_, c.query, "chatgpt", IndexRoadWay::Pages);
    ASSERT_TRUE(indexed.has_value());
    const std::uint64_t read = search_index_rows_read() - before;
    EXPECT_EQ(answer(*indexed), answer(search_threads_by_scan(store_, c.query, "chatgpt")));
    EXPECT_GT(read, 0u);
    EXPECT_LT(read * 2, static_cast<std::uint64_t>(candidates)) << read << " of " << candidates << " read";
  }
}

// Many short threads, each turn holding "every" and one in nine "seldom": a word of every
// thread whose candidates are many times the turns the scan reads for its 40 threads.
fs::path many_threads_store(const fs::path& dir, Layout layout) {
  const fs::path path = dir / "many.sqlite";
  Db d = std::move(open_db_at(path)).value();
  EXPECT_TRUE(init_db_on(d).ok());
  EXPECT_TRUE(d.exec("BEGIN").ok());
  constexpr int kThreads = 1500, kTurns = 4;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES (?1, 'chatgpt', ?1, 'Chat', ?2)",
                      "m" + std::to_string(t), static_cast<std::int64_t>(t)).ok());
  }
  for (int n = 0; n < kThreads * kTurns; ++n) {
    const bool together = layout == Layout::Together;
    const int t = together ? n / kTurns : n % kThreads;
    const int k = together ? n % kTurns : n / kThreads;
    const std::string text = "every turn " + std::to_string(n) + (t % 9 == 4 && k == 1 ? " seldom" : "");
    EXPECT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                      "m" + std::to_string(t) + "_" + std::to_string(k), "m" + std::to_string(t), raw_json(text),
                      static_cast<std::int64_t>(k)).ok());
  }
  EXPECT_TRUE(d.exec("COMMIT").ok());
  auto built = keep_search_index(path, nullptr, nullptr);
  EXPECT_TRUE(built.ok());
  return path;
}

// Past its budget with some threads found, the scan goes on where the index would read more:
// a word of every thread on a store whose threads are interleaved needs nearly every candidate
// of the index, far more than the turns the scan still has to read. Where the threads' turns lie
// together the index reads only the newest few and answers. Every road answers the scan's rows.
TEST_P(SearchIndexLayouts, PastItsBudgetTheCheaperRoadOnThisStoreAnswers) {
  const fs::path many = many_threads_store(fs::path(dir_.path), GetParam());
  std::vector<int> every;
  {
    Db d = std::move(open_db_at(many)).value();
    every = scan_steps(d, "every");
  }
  ASSERT_EQ(every.size(), 41u);
  const bool together = GetParam() == Layout::Together;
  expect_roads(many, {
      // past the budget (counted in hundreds of steps) with a few of its 40 rows: the scan goes on
      // only where the index costs more
      {"every", every[3] + 150, together ? SearchRoad::Index : SearchRoad::Scan},
      {"every", every[0] + 150, together ? SearchRoad::Index : SearchRoad::Scan},
      // nothing found yet: the scan's pace is not known, the index answers
      {"every", 1, SearchRoad::Index},
      {"seldom", every[3] + 150, SearchRoad::Index},
  });
}

// A long conversation imported last, the newest thread: its matches are counted from the
// index's candidates in its own stretch of rowids, none of them looked up to learn its thread
// and none of its other turns read, on both layouts of the rest.
TEST_P(SearchIndexLayouts, ALongNewestThreadIsCountedFromItsOwnCandidates) {
  constexpr int kLong = 1200;
  {
    Db d = db();
    ASSERT_TRUE(d.exec("BEGIN").ok());
    ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                      "VALUES ('long', 'chatgpt', 'long', 'Long', 99999)").ok());
    for (int k = 0; k < kLong; ++k) {
      std::string text = k % 10 == 3 ? "a turn about the marmoset " + std::to_string(k) : "plain words " + std::to_string(k);
      if (k % 50 == 7) text += " and the lazy dog";
      ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, 'long', ?2, ?3, ?4)",
                        "long_" + std::to_string(k), k % 2 ? "assistant" : "user", raw_json(text),
                        static_cast<std::int64_t>(k)).ok());
    }
    ASSERT_TRUE(d.exec("COMMIT").ok());
  }
  for (const std::string q : {"marmoset", "lazy dog", "the", "Long"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(expect_same(q));
  }
  const std::uint64_t mapped = search_index_rows_mapped();
  SearchRoad road = SearchRoad::Scan;
  auto hits = search_threads(store_, "marmoset", "chatgpt", &road, 1);
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(road, SearchRoad::Index);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().thread_id, "long");
  EXPECT_EQ(hits->front().match_count, kLong / 10);
  EXPECT_EQ(search_index_rows_mapped() - mapped, 0u) << "the long thread's candidates were looked up one by one";
  EXPECT_EQ(answer(hits), answer(search_threads_by_scan(store_, "marmoset", "chatgpt")));
}

TEST_P(SearchIndexLayouts, FollowsInsertsEditsDeletesAndImports) {
  // An appended turn.
  auto added = append_local_turn(store_, "thread1", "user", "a brand new marmalade sentence", std::nullopt,
                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(hit_ids("marmalade"), std::vector<std::string>{"thread1"});
  expect_same("marmalade");

  // An edit: the old words go, the new ones come.
  ASSERT_TRUE(update_turn_text(store_, added->id, "now about quinces").ok());
  EXPECT_TRUE(hit_ids("marmalade").empty());
  EXPECT_EQ(hit_ids("quinces"), std::vector<std::string>{"thread1"});
  expect_same("quinces");
  expect_same("marmalade");

  // The rare word's thread deleted, then a single turn deleted.
  EXPECT_FALSE(hit_ids("zephyrquill").empty());
  ASSERT_TRUE(delete_thread_local_copy(store_, "thread6").ok());
  EXPECT_TRUE(hit_ids("zephyrquill").empty());
  expect_same("zephyrquill");
  ASSERT_TRUE(db().run("DELETE FROM turns WHERE id = ?1", added->id).ok());
  EXPECT_TRUE(hit_ids("quinces").empty());

  // An import's rebuild: the thread's turns replaced in one transaction.
  {
    Db d = db();
    ASSERT_TRUE(d.exec("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(d.run("DELETE FROM turns WHERE thread_id = 'thread2'").ok());
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, 'thread2', 'user', ?2, ?3)",
                        "imp" + std::to_string(k), raw_json("imported tangerine " + std::to_string(k)),
                        static_cast<std::int64_t>(k)).ok());
    }
    ASSERT_TRUE(d.exec("COMMIT").ok());
  }
  EXPECT_EQ(hit_ids("tangerine"), std::vector<std::string>{"thread2"});
  expect_same("tangerine");
  for (const std::string q : {"the", "café", "привет", "100%"}) expect_same(q);

  // After all that the index still checks out: nothing to rebuild.
  Db d = db();
  EXPECT_TRUE(search_index_sound(d));
}

TEST_F(SearchIndex, WritesDuringTheBuildAreNotLost) {
  ASSERT_TRUE(db().exec("DROP TABLE turns_search").ok());
  int batches = 0;
  auto report = [&](const SearchIndexProgress& p) {
    if (p.done || ++batches > 6) return;
    // Between batches: a turn above and below the mark, an edit of a turn not indexed yet,
    // and a delete of one already indexed.
    std::string n = std::to_string(batches);
    ASSERT_TRUE(append_local_turn(store_, "thread0", "user", "midbuild plum " + n, std::nullopt, std::nullopt,
                                  std::nullopt).ok());
    ASSERT_TRUE(update_turn_text(store_, "thread" + std::to_string(100 + batches) + "_0", "late apricot " + n).ok());
    ASSERT_TRUE(db().run("DELETE FROM turns WHERE id = ?1", "thread" + std::to_string(batches) + "_1").ok());
  };
  std::vector<std::string> logged;
  auto built = keep_search_index(store_, report, [&](const std::string& line) { logged.push_back(line); }, 300);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(*built);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_NE(logged.front().find("building"), std::string::npos);
  EXPECT_NE(logged.back().find("complete"), std::string::npos);
  for (const std::string q : {"midbuild plum", "late apricot", "the", "lazy dog", "zephyrquill"}) expect_same(q);
  auto plums = search_threads(store_, "midbuild plum", "chatgpt");
  ASSERT_TRUE(plums.ok());
  ASSERT_EQ(plums->size(), 1u);
  EXPECT_EQ((*plums)[0].match_count, 6);
  Db d = db();
  EXPECT_TRUE(search_index_sound(d));
}

TEST_F(SearchIndex, ADamagedOrMissingIndexIsRebuilt) {
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"missing table", "DROP TABLE turns_search"},
      {"missing trigger", "DROP TRIGGER turns_search_insert"},
      {"entries lost", "DELETE FROM turns_search_data WHERE id > 10"},
      {"entry counts off", "DELETE FROM turns_search_docsize WHERE id % 2 = 0"},
      {"structure overwritten", "UPDATE turns_search_data SET block = x'00ff00ff' WHERE id = 10"},
      {"structure unreadable", "UPDATE turns_search_data SET block = x'ffffffffffff' WHERE id = 10"},
      {"config gone", "DELETE FROM turns_search_config"},
      {"build mark cut", "UPDATE turn_search_state SET indexed_upto = 40"},
      {"state missing", "DROP TABLE turn_search_state"},
  };
  for (const auto& [name, sql] : damages) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(store_, ec);
    fs::copy_file(*master_ / "orvanel.sqlite", store_);
    ASSERT_TRUE(db().exec(sql.c_str()).ok());
    {
      Db d = db();
      EXPECT_FALSE(search_index_sound(d));
    }
    // Whatever the index holds now, the search never answers less than the scan.
    for (const std::string q : {"zephyrquill", "привет"}) {
      EXPECT_EQ(answer(search_threads(store_, q, "chatgpt")).find("error"), std::string::npos);
      EXPECT_EQ(answer(search_threads(store_, q, "chatgpt", nullptr, 1)).find("error"), std::string::npos);
    }
    auto rebuilt = keep_search_index(store_, nullptr, nullptr);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_TRUE(*rebuilt);
    Db d = db();
    EXPECT_TRUE(search_index_sound(d));
    for (const std::string q : {"zephyrquill", "привет", "100%"}) expect_same(q);
    auto again = keep_search_index(store_, nullptr, nullptr);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
}

TEST_F(SearchIndex, ASearchThatFindsTheIndexBrokenStopsTrustingIt) {
  // Structure record replaced by garbage: the index query, asked once the scan has begun, fails;
  // the scan goes on and answers.
  ASSERT_TRUE(db().exec("UPDATE turns_search_data SET block = x'ffffffffffff' WHERE id = 10").ok());
  SearchRoad road = SearchRoad::Scan;
  EXPECT_EQ(answer(search_threads(store_, "zephyrquill", "chatgpt", &road, 1)),
            answer(search_threads_by_scan(store_, "zephyrquill", "chatgpt")));
  EXPECT_EQ(road, SearchRoad::FullScan);
  Db d = db();
  EXPECT_FALSE(search_index_ready(d));
  // Writes of turns go on: the triggers no longer touch the broken index.
  auto stored = append_local_turn(store_, "thread1", "user", "still stored", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(stored.ok()) << stored.error();
}

TEST_F(SearchIndex, TheBuildGivesWayToEveryWriter) {
  ASSERT_TRUE(db().exec("DROP TABLE turns_search").ok());
  // Commands on connections of their own, each started while the build holds the write lock;
  // it counts the chunks the build went on indexing while the command waited.
  struct Writer {
    std::thread thread;
    std::atomic<bool> done{false};
    bool ok = false;
    std::string error;
    int chunks_waited = 0;
  };
  std::vector<std::unique_ptr<Writer>> writers;
  int chunks = 0;
  SearchIndexBuild build;
  build.chunk = 50;  // the 3000 turns take 60 chunks; a batch is up to 40 of them
  build.on_chunk = [&] {
    ++chunks;
    for (auto& w : writers) {
      if (!w->done) ++w->chunks_waited;
    }
    if (chunks % 6 != 1 || writers.size() >= 8) return;
    auto w = std::make_unique<Writer>();
    Writer* wp = w.get();
    const int n = static_cast<int>(writers.size());
    const std::uint64_t before = lock_waits();
    wp->thread = std::thread([this, wp, n] {
      Status r = ok_status();
      if (n % 2 == 0) {
        auto added = append_local_turn(store_, "thread1", "user", "written meanwhile " + std::to_string(n),
                                       std::nullopt, std::nullopt, std::nullopt);
        if (!added) r = fail(added.error());
      } else {
        r = update_turn_text(store_, "thread" + std::to_string(100 + n) + "_2", "edited meanwhile " + std::to_string(n));
      }
      wp->ok = r.ok();
      if (!r) wp->error = r.error();
      wp->done = true;
    });
    writers.push_back(std::move(w));
    // Until the command waits for the lock this chunk holds (or is through).
    for (int i = 0; i < 200000 && lock_waits() == before && !wp->done; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  auto built = keep_search_index(store_, nullptr, nullptr, build);
  for (auto& w : writers) w->thread.join();
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ(writers.size(), 8u);
  int failed = 0, delayed = 0;
  for (auto& w : writers) {
    if (!w->ok) ++failed;
    // Each of the command's two statements waits at most for the chunk it meets: never for the
    // rest of a batch.
    if (w->chunks_waited > 2) ++delayed;
    EXPECT_TRUE(w->ok) << w->error;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(delayed, 0);
  Db d = db();
  EXPECT_TRUE(search_index_sound(d));
  for (const std::string q : {"written meanwhile", "edited meanwhile", "zephyrquill"}) expect_same(q);
  EXPECT_EQ(hit_ids("edited meanwhile").size(), 4u);
}

TEST_F(SearchIndex, AnUnfinishedBuildGoesOnFromItsMark) {
  ASSERT_TRUE(db().exec("DROP TABLE turns_search").ok());
  // The file as a kill right after the third batch leaves it.
  const fs::path killed = dir_ / "killed.sqlite";
  int reports = 0;
  auto copy_after_three = [&](const SearchIndexProgress& p) {
    if (!p.done && ++reports == 4) fs::copy_file(store_, killed);
  };
  ASSERT_TRUE(keep_search_index(store_, copy_after_three, nullptr, 300).ok());
  ASSERT_TRUE(fs::exists(killed));
  // A turn written while no build ran, below the mark and above it.
  store_ = killed;
  ASSERT_TRUE(update_turn_text(store_, "thread0_0", "between the starts, a damson").ok());
  ASSERT_TRUE(append_local_turn(store_, "thread2", "user", "between the starts, a medlar", std::nullopt, std::nullopt,
                                std::nullopt).ok());

  std::vector<SearchIndexProgress> heard;
  std::vector<std::string> logged;
  auto built = keep_search_index(store_, [&](const SearchIndexProgress& p) { heard.push_back(p); },
                                 [&](const std::string& line) { logged.push_back(line); }, 300);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(*built);
  ASSERT_FALSE(heard.empty());
  // It begins where the first run stopped: 900 turns done, 2101 to go in 8 batches.
  EXPECT_EQ(heard.front().indexed, 900);
  EXPECT_EQ(heard.front().total, 3001);
  EXPECT_EQ(heard.back().indexed, 3001);
  EXPECT_EQ(heard.size(), 9u);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.front().find("900 of 3001"), std::string::npos) << logged.front();
  Db d = db();
  EXPECT_TRUE(search_index_sound(d));
  for (const std::string q : {"damson", "medlar", "zephyrquill", "the", "привет"}) expect_same(q);
  EXPECT_EQ(hit_ids("damson"), std::vector<std::string>{"thread0"});
}

// A quit asks the build to stop: it ends at the chunk it is on, with that chunk committed, and
// the next start goes on from there.
TEST_F(SearchIndex, AStoppedBuildEndsAtItsChunkAndTheNextGoesOn) {
  ASSERT_TRUE(db().exec("DROP TABLE turns_search").ok());
  int chunks = 0;
  SearchIndexBuild build;
  build.batch = 300;
  build.chunk = 50;
  build.on_chunk = [&] { ++chunks; };
  build.stop = [&] { return chunks >= 2; };
  auto stopped = keep_search_index(store_, nullptr, nullptr, build);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(chunks, 2) << "no chunk after the stop";
  {
    Db d = db();
    auto upto = d.prepare("SELECT indexed_upto FROM turn_search_state WHERE id = 1");
    ASSERT_TRUE(upto.ok());
    ASSERT_TRUE(upto->first_row().ok());
    EXPECT_GT(*upto->int64(0), 0) << "the stopped build's chunks are kept";
  }
  std::vector<SearchIndexProgress> heard;
  auto built = keep_search_index(store_, [&](const SearchIndexProgress& p) { heard.push_back(p); }, nullptr, 300);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(*built);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().indexed, 100) << "it went on from the stopped build's mark";
  Db d = db();
  EXPECT_TRUE(search_index_sound(d));
  for (const std::string q : {"zephyrquill", "the"}) expect_same(q);
}

TEST_F(SearchIndex, AnIndexNotCheckedAtThisStartNeverAnswers) {
  // Marked complete, but emptied: a new start finds it so.
  const fs::path other = dir_ / "other.sqlite";
  fs::copy_file(*master_ / "orvanel.sqlite", other);
  {
    Db d = std::move(open_db_at(other)).value();
    ASSERT_TRUE(d.exec("INSERT INTO turns_search(turns_search) VALUES ('delete-all')").ok());
    EXPECT_FALSE(search_index_sound(d));
  }
  std::string scan = answer(search_threads_by_scan(other, "zephyrquill", "chatgpt"));
  ASSERT_NE(scan, "[]");
  SearchRoad road = SearchRoad::Index;
  EXPECT_EQ(answer(search_threads(other, "zephyrquill", "chatgpt", &road, 1)), scan);
  EXPECT_EQ(road, SearchRoad::Scan);
  EXPECT_FALSE(search_threads_by_index(other, "zephyrquill", "chatgpt").has_value());
  // The check at the start finds it wanting and builds it again; then it serves.
  auto rebuilt = keep_search_index(other, nullptr, nullptr);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_TRUE(*rebuilt);
  EXPECT_EQ(answer(search_threads(other, "zephyrquill", "chatgpt", &road, 1)), scan);
  EXPECT_EQ(road, SearchRoad::Index);
}

TEST_F(SearchIndex, DamageToTheIndexAloneKeepsTheStore) {
  // page: the page to tear, found by the table whose page it is (its root, or a leaf within).
  struct Damage {
    std::string name;
    std::string sql;    // run first, with the schema writable
    std::string table;  // a page of it torn
    bool leaf = false;
    bool store_kept = true;
  };
  const std::vector<Damage> damages = {
      {"data table unlinked", "DELETE FROM sqlite_master WHERE name = 'turns_search_data'", "", false, true},
      {"data root torn", "", "turns_search_data", false, true},
      {"data leaf torn", "", "turns_search_data", true, true},
      {"entry sizes torn", "", "turns_search_docsize", true, true},
      // Damage to the store's own rows is still restored from the day's copy.
      {"turns torn", "", "turns", true, false},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    ScratchDir dir;
    const fs::path live = dir / "orvanel.sqlite";
    fs::create_directories(dir / "backups");
    fs::copy_file(*master_ / "orvanel.sqlite", dir / "backups" / "orvanel-slot0.sqlite");
    fs::copy_file(*master_ / "orvanel.sqlite", live);
    ASSERT_TRUE(append_local_turn(live, "thread1", "user", "written after the day's copy, a loquat", std::nullopt,
                                  std::nullopt, std::nullopt).ok());
    std::int64_t page = 0, page_size = 0;
    {
      Db d = std::move(open_db_at(live)).value();
      auto size = d.prepare("PRAGMA page_size");
      ASSERT_TRUE(size.ok() && size->first_row().ok());
      page_size = *size->int64(0);
      if (!damage.sql.empty()) {
        ASSERT_TRUE(d.exec(("PRAGMA writable_schema = ON; " + damage.sql + "; PRAGMA writable_schema = OFF").c_str()).ok());
      }
      if (!damage.table.empty()) {
        auto st = d.prepare(std::string("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype ") +
                            (damage.leaf ? "= 'leaf' ORDER BY pageno DESC" : "<> 'leaf'") + " LIMIT 1");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, damage.table).ok());
        ASSERT_TRUE(st->first_row().ok());
        page = *st->int64(0);
      }
    }
    if (page > 0) {
      // Torn: the first half of the page is what a cut-off write left.
      std::fstream f(live, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp((page - 1) * page_size);
      std::string junk(static_cast<std::size_t>(page_size / 2), '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_FALSE(is_valid_sqlite_file(live));

    // A start: the check, the set-up, the index upkeep.
    ASSERT_TRUE(check_local_store(live).ok());
    ASSERT_TRUE(set_up_local_store(live).ok());
    auto kept = keep_search_index(live, nullptr, nullptr);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_TRUE(is_valid_sqlite_file(live));

    bool restored = false;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
      if (entry.path().filename().string().find(".invalid-") != std::string::npos) restored = true;
    }
    EXPECT_EQ(restored, !damage.store_kept);
    Db d = std::move(open_db_at(live)).value();
    auto turns = d.prepare("SELECT COUNT(*) FROM turns");
    ASSERT_TRUE(turns.ok() && turns->first_row().ok());
    EXPECT_EQ(*turns->int64(0), damage.store_kept ? 3001 : 3000);
    EXPECT_TRUE(search_index_sound(d));
    store_ = live;
    for (const std::string q : {"loquat", "zephyrquill", "привет", "the"}) expect_same(q);
    EXPECT_EQ(hit_ids("loquat").size(), damage.store_kept ? 1u : 0u);
    EXPECT_EQ(hit_ids("zephyrquill").size(), 1u);
  }
}

// A start after any end: the index the last run left complete serves once the file has passed
// the start's check (its structure after a clean end, every page after any other), before the
// upkeep's count of its rows; the triggers wrote it in the turns' own transactions.
TEST_F(SearchIndex, AnIndexLeftCompleteServesOnceTheStartsCheckHasPassed) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean end" : "end not clean");
    const fs::path copy = dir_ / (clean ? "clean.sqlite" : "unclean.sqlite");
    fs::copy_file(*master_ / "orvanel.sqlite", copy);
    if (clean) note_store_closed(copy);
    ASSERT_TRUE(check_local_store(copy).ok());
    ASSERT_TRUE(set_up_local_store(copy).ok());
    Db d = std::move(open_db_at(copy)).value();
    EXPECT_TRUE(search_index_ready(d));
    store_ = copy;
    SearchRoad road = SearchRoad::Scan;
    auto hits = search_threads(copy, "zephyrquill", "chatgpt", &road, 1);
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ(road, SearchRoad::Index);
    expect_same("zephyrquill");
  }
  // An index a build left unfinished is not trusted by the check.
  const fs::path unfinished = dir_ / "unfinished.sqlite";
  fs::copy_file(*master_ / "orvanel.sqlite", unfinished);
  {
    Db d = std::move(open_db_at(unfinished)).value();
    ASSERT_TRUE(d.exec("UPDATE turn_search_state SET indexed_upto = 40").ok());
  }
  ASSERT_TRUE(check_local_store(unfinished).ok());
  Db d = std::move(open_db_at(unfinished)).value();
  EXPECT_FALSE(search_index_ready(d)) << "an index marked incomplete waits for its build";
}

// The check's count reads the store a range of rowids at a time: between ranges it holds no lock,
// so a command's write goes through at once (not after a count of the whole store), and writes
// made meanwhile, above and below the ranges counted, never make a sound index look damaged.
TEST_F(SearchIndex, TheChecksCountLetsWritesThroughBetweenItsRanges) {
  int ranges = 0;
  std::vector<std::string> failed;
  SearchIndexBuild build;
  build.count_span = 300;
  build.between_counts = [&] {
    ++ranges;
    Db w = db();
    sqlite3_busy_handler(w.handle(), nullptr, nullptr);  // no waiting: the lock must be free
    const std::string n = std::to_string(ranges);
    auto added = w.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                       "VALUES (?1, 'thread0', 'user', ?2, 99)",
                       "between_" + n, raw_json("written between ranges " + n));
    if (!added) failed.push_back(db_error_text(added.error()));
    auto gone = w.run("DELETE FROM turns WHERE id = ?1", "thread" + std::to_string(ranges % 100) + "_7");
    if (!gone) failed.push_back(db_error_text(gone.error()));
  };
  auto checked = keep_search_index(store_, nullptr, nullptr, build);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_FALSE(*checked) << "found sound: no build";
  EXPECT_GE(ranges, 10);
  EXPECT_TRUE(failed.empty()) << failed.front();
  Db d = db();
  EXPECT_TRUE(search_index_ready(d));
  EXPECT_TRUE(search_index_sound(d));
  EXPECT_TRUE(expect_same("written between ranges"));
}

// Two entries misfiled, each under the other's turn: well-formed, so the start's count and sample
// pass it, yet the rare word's own turn is no candidate and another turn is. Every answer of the
// index's road is checked against the turns it names: the candidate that does not hold the word
// is evidence, the scan answers, and the index is rebuilt.
TEST_F(SearchIndex, AMisfiledEntryIsFoundByTheTurnsItNamesAndTheIndexRebuilt) {
  std::string scan = answer(search_threads_by_scan(store_, "zephyrquill", "chatgpt"));
  ASSERT_NE(scan, "[]");
  {
    Db d = db();
    const char* text = "CASE WHEN json_valid(content_raw_json) THEN json_extract(content_raw_json, '$.text') "
                       "ELSE content_raw_json END";
    for (const std::string id : {"thread6_2", "thread40_0"}) {
      ASSERT_TRUE(d.exec(("INSERT INTO turns_search(turns_search, rowid, text) SELECT 'delete', rowid, " +
                          std::string(text) + " FROM turns WHERE id = '" + id + "'").c_str()).ok());
    }
    ASSERT_TRUE(d.exec(("INSERT INTO turns_search(rowid, text) SELECT (SELECT rowid FROM turns WHERE id = "
                        "'thread40_0'), " + std::string(text) + " FROM turns WHERE id = 'thread6_2'; "
                        "INSERT INTO turns_search(rowid, text) SELECT (SELECT rowid FROM turns WHERE id = "
                        "'thread6_2'), " + std::string(text) + " FROM turns WHERE id = 'thread40_0'").c_str()).ok());
  }
  auto checked = keep_search_index(store_, nullptr, nullptr);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_FALSE(*checked) << "the start's check passes it";
  SearchRoad road = SearchRoad::Scan;
  EXPECT_EQ(answer(search_threads(store_, "zephyrquill", "chatgpt", &road, 1)), scan);
  EXPECT_EQ(road, SearchRoad::FullScan);
  {
    Db d = db();
    EXPECT_FALSE(search_index_ready(d));
  }
  auto rebuilt = keep_search_index(store_, nullptr, nullptr);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_TRUE(*rebuilt);
  EXPECT_TRUE(expect_same("zephyrquill"));
  road = SearchRoad::Scan;
  EXPECT_EQ(answer(search_threads(store_, "zephyrquill", "chatgpt", &road, 1)), scan);
  EXPECT_EQ(road, SearchRoad::Index);
}

// The sieve's road: a word whose rarest piece is in a few hundred turns, the newest thread one of
// its threads, then six threads without it, then 39 with it. Once the threads still to walk cost
// more to list than every sieved turn costs to map (by their count, a listing being four
// mappings), the road maps them, however long the rule took on the one turn it has ruled.
TEST(SearchIndexSieve, MapsEverySievedTurnOnceListingTheThreadsLeftCostsMore) {
  ScratchDir dir;
  const fs::path path = dir / "sieve.sqlite";
  {
    Db d = std::move(open_db_at(path)).value();
    ASSERT_TRUE(init_db_on(d).ok());
    ASSERT_TRUE(d.exec("BEGIN").ok());
    int turn = 0;
    auto add = [&](const std::string& thread, std::int64_t updated, int turns, bool holds) {
      ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                        "VALUES (?1, 'chatgpt', ?1, 'Chat', ?2)", thread, updated).ok());
      for (int k = 0; k < turns; ++k, ++turn) {
        const std::string text = "turn " + std::to_string(turn) + (holds && k == 1 ? " of the quarkle" : " of plain words");
        ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                          thread + "_" + std::to_string(k), thread, raw_json(text), static_cast<std::int64_t>(k)).ok());
      }
    };
    // The newest threads first, at the lowest rowids: the piece's newest entries are the old
    // threads', one turn in twenty, so the road sieves by it.
    for (int t = 0; t < 46; ++t) add("new" + std::to_string(t), 100000 - t, 4, t == 0 || t >= 7);
    for (int t = 0; t < 2000; ++t) add("old" + std::to_string(t), t, 4, t % 5 == 0 && t < 1800);
    ASSERT_TRUE(d.exec("COMMIT").ok());
  }
  ASSERT_TRUE(keep_search_index(path, nullptr, nullptr).ok());
  const std::uint64_t mapped = search_index_rows_mapped();
  auto indexed = search_threads_by_index(path, "quarkle", "chatgpt", IndexRoadWay::Weighed);
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(answer(*indexed), answer(search_threads_by_scan(path, "quarkle", "chatgpt")));
  ASSERT_TRUE(indexed->ok());
  EXPECT_EQ((*indexed)->size(), 40u);
  EXPECT_EQ(search_index_rows_mapped() - mapped, 400u) << "the threads left were listed one by one";
}

// The index's own rule for a candidate the search's rule turned down, as the fast look at the
// text and the tokenizer answer it: accented and other scripts, any case, a piece or a phrase.
TEST_F(SearchIndex, ACandidateIsNamedRightlyByTheIndexsOwnFolding) {
  struct Case {
    std::string text;
    std::string holds;
    bool right;
  };
  const std::vector<Case> cases = {
      {"a café naïve here", "é n", true},       {"A CAFÉ NAÏVE HERE", "é n", true},
      {"a cafe naive here", "é n", false},      {"a café\nnaïve", "é n", false},
      {"Un Café Naïve", "café naïve", true},    {"UN CAFÉ NAÏVE", "CAFÉ NAÏVE", true},
      {"the café, naïve", "café naïve", false}, {"ПРИВЕТ мир", "привет", true},
      {"привет", "Привет", true},               {"приве т", "привет", false},
      {"Straße", "STRASSE", false},             {"the lazy dog", "LAZY", true},
      {"the lazy dog", "azy d", true},          {"the la zy dog", "lazy", false},
  };
  Db d = db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.holds);
    ASSERT_TRUE(d.run("UPDATE turns SET content_raw_json = ?1 WHERE id = 'thread0_0'", raw_json(c.text)).ok());
    auto rowid = d.prepare("SELECT rowid FROM turns WHERE id = 'thread0_0'");
    ASSERT_TRUE(rowid.ok());
    ASSERT_TRUE(rowid->first_row().ok());
    auto named = search_index_names_rightly(d, {rowid->int64(0).value()}, c.holds);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, c.right);
  }
}

TEST(SearchIndexPhrase, EveryCharacterIsLiteral) {
  EXPECT_EQ(search_index_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(search_index_phrase("NEAR(x y)"), "\"NEAR(x y)\"");
  EXPECT_EQ(utf8_char_count("日本語x"), 4u);
}

#include <gtest/gtest.h>

#include <random>

#include "core/store_file.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/tests/db_fixture.hpp"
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

// A store of a few thousand turns of a few hundred characters; a rare word in one old turn.
void fill_store(const fs::path& db_path) {
  Db d = std::move(open_db_at(db_path)).value();
  ASSERT_TRUE(init_db_on(d).ok());
  std::mt19937 rng(42);
  ASSERT_TRUE(d.exec("BEGIN").ok());
  int turn = 0;
  for (int t = 0; t < 120; ++t) {
    std::string id = "thread" + std::to_string(t);
    std::string service = t % 5 == 4 ? "claude" : "chatgpt";
    std::string title = t % 7 == 0 ? "Notes on " + kWords[t % kWords.size()] : "Chat " + std::to_string(t);
    ASSERT_TRUE(d.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, user_hidden)"
                      " VALUES (?1, ?2, ?1, ?3, ?4, ?5)",
                      id, service, title, static_cast<std::int64_t>(1000 + t / 2), t % 11 == 3 ? 1 : 0).ok());
    for (int k = 0; k < 25; ++k, ++turn) {
      std::string text;
      std::size_t length = 200 + rng() % 600;
      while (text.size() < length) text += kWords[rng() % kWords.size()] + (rng() % 9 ? " " : "\n");
      if (turn == 152) text += " zephyrquill";
      // Some turns share a time, so the newest match needs the tie rule.
      std::int64_t at = k - k % 3;
      std::string raw = k == 5 ? std::string(R"({"parts":["no text member"]})") : raw_json(text);
      ASSERT_TRUE(d.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                        id + "_" + std::to_string(k), id, k % 2 ? "assistant" : "user", raw, at).ok());
    }
  }
  ASSERT_TRUE(d.exec("COMMIT").ok());
}

std::string answer(const Result<std::vector<ThreadSearchHit>>& r) {
  if (!r) return "error: " + r.error();
  return dump_compact(result_form(*r));
}

class SearchIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    master_ = new ScratchDir;
    fill_store(*master_ / "orvanel.sqlite");
    auto built = keep_search_index(*master_ / "orvanel.sqlite", nullptr, nullptr);
    ASSERT_TRUE(built.ok()) << built.error();
  }
  static void TearDownTestSuite() {
    delete master_;
    master_ = nullptr;
  }
  void SetUp() override {
    store_ = dir_ / "orvanel.sqlite";
    fs::copy_file(*master_ / "orvanel.sqlite", store_);
  }
  Db db() const { return std::move(open_db_at(store_)).value(); }

  // The search's answer equals the scan's, with its own budget and with one that sends it to
  // the index at once; so does the index's, where it serves (a word with more candidates than
  // the limit goes to the scan). Answers whether the index served.
  bool expect_same(const std::string& query, const std::string& service = "chatgpt") {
    SCOPED_TRACE("query " + query + " on " + service);
    std::string scan = answer(search_threads_by_scan(store_, query, service));
    EXPECT_EQ(answer(search_threads(store_, query, service)), scan);
    EXPECT_EQ(answer(search_threads(store_, query, service, nullptr, 1)), scan);
    auto indexed = search_threads_by_index(store_, query, service);
    if (indexed) EXPECT_EQ(answer(*indexed), scan);
    return indexed.has_value();
  }
  std::vector<std::string> hit_ids(const std::string& query) {
    std::vector<std::string> out;
    auto r = search_threads(store_, query, "chatgpt");
    EXPECT_TRUE(r.ok());
    if (r) for (const auto& h : *r) out.push_back(h.thread_id);
    return out;
  }

  static ScratchDir* master_;
  ScratchDir dir_;
  fs::path store_;
};

ScratchDir* SearchIndex::master_ = nullptr;

}  // namespace

TEST_F(SearchIndex, AnswersExactlyWhatTheScanAnswers) {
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

TEST_F(SearchIndex, ShortQueriesAndCommonOnesTakeTheScan) {
  for (const std::string q : {"ab", "ba", "日本", "é", " x ", "%%"}) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(search_threads_by_index(store_, q, "chatgpt").has_value());
    EXPECT_EQ(answer(search_threads(store_, q, "chatgpt")), answer(search_threads_by_scan(store_, q, "chatgpt")));
  }
  EXPECT_FALSE(answer(search_threads_by_scan(store_, "ab", "chatgpt")).empty());
}

TEST_F(SearchIndex, CommonWordsTakeTheScanWithoutCountingTheirCandidates) {
  struct Case {
    std::string query;
    SearchRoad road;
  };
  // A budget of one step: the index is asked as soon as the scan begins.
  const std::vector<Case> cases = {
      {"zephyrquill", SearchRoad::Index}, {"absent word", SearchRoad::Index}, {"\"zephyrquill\"", SearchRoad::Index},
      {"the", SearchRoad::FullScan},      {"привет", SearchRoad::FullScan},   {"lazy", SearchRoad::FullScan},
      {"ab", SearchRoad::Scan}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SearchRoad road = SearchRoad::Index;
    std::string got = answer(search_threads(store_, c.query, "chatgpt", &road, 1));
    EXPECT_EQ(got, answer(search_threads_by_scan(store_, c.query, "chatgpt")));
    EXPECT_EQ(road, c.road);
  }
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
  struct Case {
    std::string query;
    std::int64_t budget;
    SearchRoad road;
  };
  const std::vector<Case> cases = {
      {"the", budget, SearchRoad::Scan},              // done inside the budget: the index is not asked
      {"zephyrquill", budget, SearchRoad::Index},     // stopped past it, the index's few candidates answer
      {"the", nearly_done - 300, SearchRoad::FullScan},  // past it with few rows, too common for the index
      {"the", nearly_done + 300, SearchRoad::Scan},   // past it nearly done: it goes on, the index not asked
      {"ab", 1, SearchRoad::Scan},                    // too short for the index: no budget at all
      {"zephyrquill", rare.back() + 1000, SearchRoad::Scan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " within " + std::to_string(c.budget));
    SearchRoad road = SearchRoad::Index;
    std::string got = answer(search_threads(store_, c.query, "chatgpt", &road, c.budget));
    EXPECT_EQ(road, c.road);
    EXPECT_EQ(got, answer(search_threads_by_scan(store_, c.query, "chatgpt")));
    EXPECT_EQ(got.find("error"), std::string::npos);
  }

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

TEST_F(SearchIndex, AWordGrowingPastTheCandidateLimitMovesToTheScanWithTheSameAnswer) {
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
  const int limit = static_cast<int>(kSearchIndexedCandidates);
  int added = 0;
  for (auto [to, road] : {std::pair{3, SearchRoad::Index}, std::pair{limit, SearchRoad::Index},
                          std::pair{limit + 1, SearchRoad::FullScan}}) {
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

TEST_F(SearchIndex, FollowsInsertsEditsDeletesAndImports) {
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

TEST(SearchIndexPhrase, EveryCharacterIsLiteral) {
  EXPECT_EQ(search_index_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(search_index_phrase("NEAR(x y)"), "\"NEAR(x y)\"");
  EXPECT_EQ(utf8_char_count("日本語x"), 4u);
}

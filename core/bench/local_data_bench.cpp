// The search and the listings on a store of years of use (by default 10,000 threads, 300,000
// turns of a few hundred to a few thousand characters in mixed scripts, one thread of 5,000
// turns). Each search runs beside bare baselines on an open connection: the scan statement as
// plain SQL stepped, the command's own form of it (each text through turn_text()) for the scan's
// words, and the full-text index's own query stepped; the thread list beside its statement
// stepped bare.
//
//   local_data_bench FOLDER [--turns N] [--threads N] [--scan-budget STEPS] [--together] [--long-newest N]
//                    [benchmark flags]
//
// --together writes each thread's turns side by side (contiguous rowids, newer threads later), as
// an import does; without it every turn goes to a thread picked at random, so each thread's turns
// are spread over all rowids.
// --scan-budget sets the search command's scan budget (its default otherwise), for choosing it.
// --long-newest N adds, for this run only, a ChatGPT thread of N turns written together at the
// top of the store and made the newest of its service (as a long conversation imported last),
// and runs the common words beside it (BM_long_*); it is taken out again at the end.
// The store is built in FOLDER (kept there for the next run with the same sizes); the index
// build is timed once and the store's size is printed with and without it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/json_answer.hpp"
#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/records.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/turn_text_function.hpp"
#include "core/turn_rows.hpp"
#include "core/turns.hpp"

namespace fs = std::filesystem;
using namespace orv;

namespace {

int kThreads = 10000;
int kTurns = 300000;
constexpr int kBigThreadTurns = 5000;
constexpr const char* kRareWord = "quixotically";
constexpr const char* kCommonWord = "data";
// Two vocabulary words side by side: in a few dozen to a few hundred turns, so the index serves
// it but the scan finds its 40 newest threads only after many.
constexpr const char* kMiddleWord = "café naïve";
constexpr const char* kTwoCharWord = "数据";
// Two vocabulary words side by side in a few thousand turns per million (342 per 100,000), in
// about a third of the threads: the scan finds its 40 threads late, the index has thousands of
// candidates.
constexpr const char* kFewThousandPhrase = "of function";
// Shorter than the index's three-character pieces: a Japanese word and one Chinese character.
constexpr const char* kTwoCharJapanese = "関数";
constexpr const char* kOneChar = "例";
// A word in most turns of 40 threads spread over the years: a few thousand turns, few threads.
constexpr const char* kFewThreadsWord = "marrowgately";
constexpr int kFewThreadsCount = 40;
bool g_together = false;
std::string g_big_thread;
int g_long_newest = 0;
const std::string kLongThread = "chatgpt_long_newest_bench";

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {
        "the", "a", "to", "of", "and", "in", "is", "it", "you", "that", "for", "on", "with", "as",
        "this", "be", "can", "are", "we", "not", "or", "by", "from", "your", "if", "will", "function",
        "value", "return", "example", "would", "should", "model", "file", "error", "code", "use",
        "here", "what", "how", "when", "which", "because", "there", "about", "more", "time",
        "question", "answer", "approach", "result", "problem", "system", "user", "table", "list",
        "number", "string", "make", "need", "first", "then", "also", "some", "like", "just",
        "project", "thanks", "could", "please", "explain", "different", "better", "working",
        "данные", "функция", "пример", "ошибка", "データ", "関数", "例えば", "数据", "函数", "例子",
        "παράδειγμα", "συνάρτηση", "café", "naïve", "Straße", "überprüfen", "🙂"};
    std::mt19937 rng(7);
    const char* syll[] = {"ka", "lo", "mi", "ter", "an", "sel", "vo", "ri", "pen", "dus", "cha", "bre"};
    for (int i = 0; i < 3000; ++i) {
      std::string s;
      int n = 2 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) s += syll[rng() % 12];
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

// The last made-up word: the rarest of the vocabulary, still in a few thousand turns per 100,000.
const std::string& thousands_word() { return vocabulary().back(); }

// Zipf-like: the early (common English) words come up far more often.
std::string sentence_text(std::mt19937& rng, std::size_t target_chars) {
  const auto& words = vocabulary();
  std::string out;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  bool cap = true;
  while (out.size() < target_chars) {
    double x = u(rng);
    std::size_t idx = static_cast<std::size_t>(std::pow(x, 3.0) * static_cast<double>(words.size()));
    std::string w = words[std::min(idx, words.size() - 1)];
    if (u(rng) < 0.004) w = kCommonWord;
    if (cap) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    out += w;
    cap = u(rng) < 0.08;
    out += cap ? ". " : (u(rng) < 0.01 ? "\n\n" : " ");
  }
  return out;
}

fs::path g_dir;
fs::path g_db;

double now_ms_steady() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seven threads in ten are ChatGPT's; a kept store is looked up by the same rule it was made by.
std::string bench_thread_service(int i) { return i % 10 < 7 ? "chatgpt" : "claude"; }
constexpr int kBigThreadIndex = 7;

void build_store() {
  fs::create_directories(g_dir);
  g_db = g_dir / ("orvanel-" + std::to_string(kThreads) + "-" + std::to_string(kTurns) +
                  (g_together ? "-together" : "") + ".sqlite");
  std::mt19937 rng(42);
  if (fs::exists(g_db)) {
    // Kept from an earlier run with the same sizes; the big thread is the eighth one made.
    g_big_thread = remote_thread_local_id(bench_thread_service(kBigThreadIndex), "conv-" + std::to_string(kBigThreadIndex));
    if (!keep_search_index(g_db, nullptr, nullptr)) std::abort();
    std::printf("store: %s (kept), %.0f MB\n", g_db.c_str(), static_cast<double>(fs::file_size(g_db)) / 1e6);
    return;
  }
  auto db = open_db_at(g_db);
  if (!db || !init_db_on(*db) || !db->exec("BEGIN")) std::abort();
  std::vector<std::string> ids;
  auto thread_stmt = db->prepare(
      "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'imported')");
  auto turn_stmt = db->prepare(
      "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at, "
      "sync_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'provider_imported')");
  const std::int64_t base = 1600000000000;
  for (int i = 0; i < kThreads; ++i) {
    std::string service = bench_thread_service(i);
    std::string remote = "conv-" + std::to_string(i);
    std::string id = remote_thread_local_id(service, remote);
    ids.push_back(id);
    std::string title = sentence_text(rng, 30).substr(0, 40);
    if (!thread_stmt->bind_all(id, service, remote, title, base + static_cast<std::int64_t>(i) * 60000)) std::abort();
    if (!thread_stmt->run()) std::abort();
    sqlite3_reset(thread_stmt->handle());
  }
  g_big_thread = ids[kBigThreadIndex];
  // Every other turn goes to a thread other than the big one.
  std::uniform_int_distribution<int> pick(8, kThreads - 1);
  std::uniform_int_distribution<int> user_len(80, 900), assistant_len(300, 3500);
  std::vector<int> rare_turns;
  for (int k = 0; k < 12; ++k) rare_turns.push_back(static_cast<int>(rng() % kTurns));
  const int big_turns = std::min(kBigThreadTurns, kTurns / 4);
  // Each turn's thread, drawn the same way on either layout; together, sorted by thread.
  std::vector<int> owner(static_cast<std::size_t>(kTurns));
  for (int n = 0; n < kTurns; ++n) owner[static_cast<std::size_t>(n)] = n < big_turns ? kBigThreadIndex : pick(rng);
  if (g_together) std::stable_sort(owner.begin() + big_turns, owner.end());
  std::vector<bool> few_threads(static_cast<std::size_t>(kThreads), false);
  for (int k = 0; k < kFewThreadsCount; ++k) few_threads[static_cast<std::size_t>(8 + k * (kThreads - 8) / kFewThreadsCount)] = true;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (int n = 0; n < kTurns; ++n) {
    const int who = owner[static_cast<std::size_t>(n)];
    const std::string& tid = ids[static_cast<std::size_t>(who)];
    bool user = n % 2 == 0;
    std::string text = sentence_text(rng, static_cast<std::size_t>(user ? user_len(rng) : assistant_len(rng)));
    for (int r : rare_turns) {
      if (r == n) text += std::string(" ") + kRareWord + " indeed.";
    }
    if (few_threads[static_cast<std::size_t>(who)] && coin(rng) < 0.75) text += std::string(" The ") + kFewThreadsWord + " way.";
    Json raw = Json::object();
    raw["attachments"] = Json::array();
    raw["attemptId"] = "";
    raw["syncState"] = "provider_imported";
    raw["text"] = text;
    std::int64_t at = base + static_cast<std::int64_t>(n) * 1000;
    std::string html = plain_text_to_html(text);
    if (!turn_stmt->bind_all(stable_turn_id(tid, user ? "user" : "assistant", at, html), tid,
                        user ? "user" : "assistant", html, dump_compact(raw), at)) std::abort();
    if (!turn_stmt->run()) std::abort();
    sqlite3_reset(turn_stmt->handle());
  }
  thread_stmt = Stmt();
  turn_stmt = Stmt();
  if (!db->exec("COMMIT")) std::abort();
  double before = static_cast<double>(fs::file_size(g_db));
  double start = now_ms_steady();
  auto built = keep_search_index(g_db, nullptr, nullptr);
  if (!built) std::abort();
  double after = static_cast<double>(fs::file_size(g_db));
  std::printf("store: %s, %.0f MB without the search index, %.0f MB with it (index %.0f MB, %.0f%% of the rest); "
              "index built in %.1f s\n",
              g_db.c_str(), before / 1e6, after / 1e6, (after - before) / 1e6, 100.0 * (after - before) / before,
              (now_ms_steady() - start) / 1000.0);
}

// The long thread of --long-newest: its turns after every other, its time after every thread's.
void add_long_newest() {
  auto db = open_db_at(g_db);
  if (!db || !db->exec("BEGIN")) std::abort();
  auto top = db->prepare("SELECT COALESCE(MAX(last_updated), 0), (SELECT COALESCE(MAX(created_at), 0) FROM turns) FROM threads");
  if (!top || !top->first_row()) std::abort();
  const std::int64_t last = sqlite3_column_int64(top->handle(), 0), at0 = sqlite3_column_int64(top->handle(), 1);
  top = Stmt();
  if (!db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
               "VALUES (?1, 'chatgpt', 'conv-long-newest', 'A long one', ?2, 'imported')",
               kLongThread, last + 60000)) {
    std::abort();
  }
  auto turn_stmt = db->prepare(
      "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at, "
      "sync_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'provider_imported')");
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> user_len(80, 900), assistant_len(300, 3500);
  for (int n = 0; n < g_long_newest; ++n) {
    const bool user = n % 2 == 0;
    std::string text = sentence_text(rng, static_cast<std::size_t>(user ? user_len(rng) : assistant_len(rng)));
    Json raw = Json::object();
    raw["attachments"] = Json::array();
    raw["attemptId"] = "";
    raw["syncState"] = "provider_imported";
    raw["text"] = text;
    const std::int64_t at = at0 + 1000 + static_cast<std::int64_t>(n) * 1000;
    std::string html = plain_text_to_html(text);
    if (!turn_stmt->bind_all(stable_turn_id(kLongThread, user ? "user" : "assistant", at, html), kLongThread,
                             user ? "user" : "assistant", html, dump_compact(raw), at)) {
      std::abort();
    }
    if (!turn_stmt->run()) std::abort();
    sqlite3_reset(turn_stmt->handle());
  }
  turn_stmt = Stmt();
  if (!db->exec("COMMIT")) std::abort();
  std::printf("long newest thread: %d turns added\n", g_long_newest);
}

void remove_long_newest() {
  auto db = open_db_at(g_db);
  if (!db || !db->exec("BEGIN") || !db->run("DELETE FROM turns WHERE thread_id = ?1", kLongThread) ||
      !db->run("DELETE FROM threads WHERE id = ?1", kLongThread) || !db->exec("COMMIT")) {
    std::fprintf(stderr, "the long thread could not be taken out of %s\n", g_db.c_str());
  }
}

// The scan statement as plain SQL, each turn's text through SQLite's own json_extract: the
// baseline. The command's statement reads the text through the store's turn_text(), which answers
// the same; `_bare_own` runs that one bare, the function added to the bare connection.
const std::string& plain_search_sql() {
  static const std::string sql = [] {
    std::string s = kSearchThreadsSql;
    const std::string ours = "turn_text(u.content_raw_json)", plain = "json_extract(u.content_raw_json, '$.text')";
    for (auto at = s.find(ours); at != std::string::npos; at = s.find(ours, at)) s.replace(at, ours.size(), plain);
    return s;
  }();
  return sql;
}

using SearchCall = Result<std::vector<ThreadSearchHit>> (*)(const std::filesystem::path&, const std::string&,
                                                           const std::string&);

void search_through(benchmark::State& state, SearchCall call, const char* word) {
  std::size_t hits = 0;
  const std::uint64_t read_before = search_index_rows_read();
  for (auto _ : state) {
    auto r = call(g_db, word, "chatgpt");
    if (!r) state.SkipWithError(r.error().c_str());
    hits = r ? r->size() : 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
  // The index's candidates read for one search.
  state.counters["index_rows"] = static_cast<double>(search_index_rows_read() - read_before) /
                                 static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

std::int64_t g_scan_budget = kSearchScanBudget;
SearchRoad g_road = SearchRoad::Scan;

Result<std::vector<ThreadSearchHit>> search_as_command(const std::filesystem::path& db, const std::string& q,
                                                       const std::string& service) {
  return search_threads(db, q, service, &g_road, g_scan_budget);
}

// road: 0 the scan, the index not asked; 1 stopped past its budget, the index answered; 2 past
// its budget the index could not serve, the scan went on to its end.
void search_command(benchmark::State& state, const char* word) {
  search_through(state, search_as_command, word);
  state.counters["road"] = static_cast<double>(static_cast<int>(g_road));
}

// The command as it was before the index: its own connection, the scan statement.
void search_scan_command(benchmark::State& state, const char* word) {
  search_through(state, search_threads_by_scan, word);
}

// The scan statement on one connection kept open, its statement prepared once.
void search_bare(benchmark::State& state, const char* word, bool own = false) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (own) add_turn_text_function(db);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, own ? kSearchThreadsSql : plain_search_sql().c_str(), -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  std::string pattern = like_contains_pattern(word), key = unicode_lower(word);
  std::size_t hits = 0;
  int steps = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "chatgpt", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    hits = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++hits;
    steps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["hits"] = static_cast<double>(hits);
  // The statement's virtual-machine steps, the measure the command's scan budget counts in.
  state.counters["vm_steps"] = static_cast<double>(steps);
}

// The index's own query for the word, its candidate rowids stepped and nothing else.
void search_index_bare(benchmark::State& state, const char* word) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM turns_search WHERE turns_search MATCH ?1", -1, &st, nullptr);
  std::string phrase = search_index_phrase(word);
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["candidates"] = static_cast<double>(rows);
}

void BM_search_rare(benchmark::State& s) { search_command(s, kRareWord); }
void BM_search_rare_bare(benchmark::State& s) { search_bare(s, kRareWord); }
void BM_search_rare_index_bare(benchmark::State& s) { search_index_bare(s, kRareWord); }
void BM_search_middle(benchmark::State& s) { search_command(s, kMiddleWord); }
void BM_search_middle_index_bare(benchmark::State& s) { search_index_bare(s, kMiddleWord); }
void BM_search_common(benchmark::State& s) { search_command(s, kCommonWord); }
void BM_search_common_scan_command(benchmark::State& s) { search_scan_command(s, kCommonWord); }
void BM_search_common_bare(benchmark::State& s) { search_bare(s, kCommonWord); }
void BM_search_common_bare_own(benchmark::State& s) { search_bare(s, kCommonWord, true); }
void BM_search_common_index_bare(benchmark::State& s) { search_index_bare(s, kCommonWord); }
// A made-up vocabulary word, in a few thousand turns: past the scan's budget with more
// candidates than the index is asked for.
void BM_search_thousands(benchmark::State& s) { search_command(s, thousands_word().c_str()); }
void BM_search_thousands_bare(benchmark::State& s) { search_bare(s, thousands_word().c_str()); }
// Two characters, a Chinese and a Japanese word, and one character: shorter than the index's
// pieces, found among those that begin with them and the turns' last two characters.
void BM_search_few_thousand(benchmark::State& s) { search_command(s, kFewThousandPhrase); }
void BM_search_few_thousand_bare(benchmark::State& s) { search_bare(s, kFewThousandPhrase); }
void BM_search_few_threads(benchmark::State& s) { search_command(s, kFewThreadsWord); }
void BM_search_few_threads_bare(benchmark::State& s) { search_bare(s, kFewThreadsWord); }
void BM_search_few_threads_bare_own(benchmark::State& s) { search_bare(s, kFewThreadsWord, true); }
void BM_search_two_chars(benchmark::State& s) { search_command(s, kTwoCharWord); }
void BM_search_two_chars_bare(benchmark::State& s) { search_bare(s, kTwoCharWord); }
void BM_search_two_chars_bare_own(benchmark::State& s) { search_bare(s, kTwoCharWord, true); }
void BM_search_two_chars_ja(benchmark::State& s) { search_command(s, kTwoCharJapanese); }
void BM_search_two_chars_ja_bare(benchmark::State& s) { search_bare(s, kTwoCharJapanese); }
void BM_search_two_chars_ja_bare_own(benchmark::State& s) { search_bare(s, kTwoCharJapanese, true); }
void BM_search_one_char(benchmark::State& s) { search_command(s, kOneChar); }
void BM_search_one_char_bare(benchmark::State& s) { search_bare(s, kOneChar); }
void BM_search_one_char_bare_own(benchmark::State& s) { search_bare(s, kOneChar, true); }
// The same short words with the scan's budget spent at once: the index's road alone.
void BM_search_two_chars_index(benchmark::State& s) {
  search_through(s, [](const std::filesystem::path& db, const std::string& q, const std::string& service) {
    return search_threads(db, q, service, &g_road, 1);
  }, kTwoCharWord);
}
void BM_search_thousands_index(benchmark::State& s) {
  search_through(s, [](const std::filesystem::path& db, const std::string& q, const std::string& service) {
    return search_threads(db, q, service, &g_road, 1);
  }, thousands_word().c_str());
}

// The command as the page receives it: the records read, their JSON answer and its text.
void BM_list_turns_5000(benchmark::State& state) {
  for (auto _ : state) {
    auto r = list_turns_for_thread(g_db, g_big_thread);
    if (!r || r->size() != static_cast<std::size_t>(std::min(kBigThreadTurns, kTurns / 4))) state.SkipWithError("turns");
    if (!r) continue;
    std::string text = dump_compact(result_form(*r));
    benchmark::DoNotOptimize(text);
  }
}

// A statement stepped bare on a connection kept open, every column of every row read as text;
// `param`, when given, bound to ?1.
void step_bare(benchmark::State& state, const std::string& sql, const std::string* param) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (param) sqlite3_bind_text(st, 1, param->c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        sqlite3_column_text(st, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      }
    }
    sqlite3_reset(st);
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_list_turns_5000_bare(benchmark::State& state) {
  step_bare(state,
            std::string("SELECT ") + kTurnRecordColumns +
                " FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC",
            &g_big_thread);
}

// The command as the page receives it: its answer's JSON text.
void BM_list_cached_threads(benchmark::State& state) {
  for (auto _ : state) {
    auto r = list_cached_threads_answer(g_db);
    if (!r) state.SkipWithError("threads");
    std::string text = r ? answer_text(*r) : std::string();
    benchmark::DoNotOptimize(text);
  }
}

// The floor of the command's work: the statement stepped bare on a connection kept open, each
// row written into one reserved buffer as the same JSON text, every string copied between
// quotes with only its quotes and backslashes escaped.
void BM_list_cached_threads_bare_json(benchmark::State& state) {
  static const char* keys[] = {"id", "service", "remote_thread_id", "title", "last_updated", "origin_kind",
                               "project_name", "summarizer_thread_id", "workspace_id", "workspace_name",
                               "workspace_origin", "user_titled", "is_deleted", "user_hidden"};
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, service, remote_thread_id, title, last_updated, origin_kind, project_name, "
                     "summarizer_thread_id, workspace_id, workspace_name, workspace_origin, user_titled, "
                     "is_deleted, user_hidden FROM threads ORDER BY last_updated DESC, id DESC", -1, &st, nullptr);
  for (auto _ : state) {
    std::string out;
    out.reserve(static_cast<std::size_t>(kThreads) * 480);
    out += '[';
    bool first = true;
    while (sqlite3_step(st) == SQLITE_ROW) {
      out += first ? "{" : ",{";
      first = false;
      for (int c = 0; c < 14; ++c) {
        if (c) out += ',';
        out += '"';
        out += keys[c];
        out += "\":";
        if (c >= 11) {
          out += sqlite3_column_int64(st, c) ? "true" : "false";
        } else if (c == 4) {
          out += std::to_string(sqlite3_column_int64(st, c));
        } else if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          out += "null";
        } else {
          const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          out += '"';
          for (int n = sqlite3_column_bytes(st, c), i = 0; i < n; ++i) {
            if (p[i] == '"' || p[i] == '\\') out += '\\';
            out += p[i];
          }
          out += '"';
        }
      }
      out += '}';
    }
    out += ']';
    sqlite3_reset(st);
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_list_cached_threads_bare(benchmark::State& state) {
  step_bare(state,
            "SELECT id, service, remote_thread_id, title, last_updated, origin_kind, project_name, "
            "summarizer_thread_id, workspace_id, workspace_name, workspace_origin, user_titled, "
            "is_deleted, user_hidden FROM threads ORDER BY last_updated DESC, id DESC",
            nullptr);
}

// Collects the medians so the ratio to each bare run can be printed at the end.
struct MedianReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> median_ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") {
        median_ms[r.run_name.function_name] = r.GetAdjustedRealTime() /
                                              (r.time_unit == benchmark::kMillisecond ? 1.0 : 1e6);
      }
    }
  }
};

}  // namespace

#define ORV_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true)
ORV_BENCH(BM_search_rare);
ORV_BENCH(BM_search_rare_bare);
ORV_BENCH(BM_search_rare_index_bare);
ORV_BENCH(BM_search_middle);
ORV_BENCH(BM_search_middle_index_bare);
ORV_BENCH(BM_search_common);
ORV_BENCH(BM_search_common_bare);
ORV_BENCH(BM_search_common_bare_own);
ORV_BENCH(BM_search_common_scan_command);
ORV_BENCH(BM_search_common_index_bare);
ORV_BENCH(BM_search_thousands);
ORV_BENCH(BM_search_thousands_bare);
ORV_BENCH(BM_search_few_thousand);
ORV_BENCH(BM_search_few_thousand_bare);
ORV_BENCH(BM_search_few_threads);
ORV_BENCH(BM_search_few_threads_bare);
ORV_BENCH(BM_search_few_threads_bare_own);
ORV_BENCH(BM_search_two_chars);
ORV_BENCH(BM_search_two_chars_bare);
ORV_BENCH(BM_search_two_chars_bare_own);
ORV_BENCH(BM_search_two_chars_ja);
ORV_BENCH(BM_search_two_chars_ja_bare);
ORV_BENCH(BM_search_two_chars_ja_bare_own);
ORV_BENCH(BM_search_one_char);
ORV_BENCH(BM_search_one_char_bare);
ORV_BENCH(BM_search_one_char_bare_own);
ORV_BENCH(BM_search_two_chars_index);
ORV_BENCH(BM_search_thousands_index);
ORV_BENCH(BM_list_turns_5000);
ORV_BENCH(BM_list_turns_5000_bare);
ORV_BENCH(BM_list_cached_threads);
ORV_BENCH(BM_list_cached_threads_bare);
ORV_BENCH(BM_list_cached_threads_bare_json);

int main(int argc, char** argv) {
  // Five repetitions unless told (more for a busy machine's spread): the medians are the figures.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::string(a).rfind("--benchmark_repetitions", 0) == 0; })) {
    args.push_back(reps.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  std::vector<char*> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--turns" && i + 1 < argc) {
      kTurns = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      kThreads = std::atoi(argv[++i]);
    } else if (a == "--together") {
      g_together = true;
    } else if (a == "--long-newest" && i + 1 < argc) {
      g_long_newest = std::atoi(argv[++i]);
    } else if (a == "--scan-budget" && i + 1 < argc) {
      g_scan_budget = std::atoll(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (rest.empty() || kTurns < 1 || kThreads < 16) {
    std::fprintf(stderr, "usage: local_data_bench FOLDER [--turns N] [--threads N] [--scan-budget STEPS] [--together] [benchmark flags]\n");
    return 2;
  }
  g_dir = rest[0];
  build_store();
  // The common words beside the long newest thread, each beside the bare statement.
  static const char* const kLongWords[] = {"data", "because", "de"};
  if (g_long_newest > 0) {
    add_long_newest();
    for (const char* w : kLongWords) {
      const std::string name = std::string("BM_long_") + w;
      benchmark::RegisterBenchmark(name.c_str(), [w](benchmark::State& s) { search_command(s, w); })
          ->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark((name + "_bare").c_str(), [w](benchmark::State& s) { search_bare(s, w); })
          ->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark((name + "_bare_own").c_str(), [w](benchmark::State& s) { search_bare(s, w, true); })
          ->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
    }
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_long_newest > 0) remove_long_newest();
  auto ratio = [&](const char* name, const char* baseline) {
    double cmd = reporter.median_ms[std::string("BM_") + name];
    double bare = reporter.median_ms[std::string("BM_") + baseline];
    if (bare > 0) std::printf("%s: command %.2f ms, %s %.2f ms, ratio %.2f\n", name, cmd, baseline, bare, cmd / bare);
  };
  ratio("search_rare", "search_rare_bare");
  ratio("search_rare", "search_rare_index_bare");
  ratio("search_middle", "search_middle_index_bare");
  ratio("search_common", "search_common_bare");
  ratio("search_common", "search_common_bare_own");
  ratio("search_common", "search_common_index_bare");
  ratio("search_common", "search_common_scan_command");
  ratio("search_thousands", "search_thousands_bare");
  ratio("search_few_thousand", "search_few_thousand_bare");
  ratio("search_few_threads", "search_few_threads_bare");
  ratio("search_few_threads", "search_few_threads_bare_own");
  ratio("search_two_chars", "search_two_chars_bare");
  ratio("search_two_chars", "search_two_chars_bare_own");
  ratio("search_two_chars_ja", "search_two_chars_ja_bare");
  ratio("search_two_chars_ja", "search_two_chars_ja_bare_own");
  ratio("search_one_char", "search_one_char_bare");
  ratio("search_one_char", "search_one_char_bare_own");
  ratio("search_two_chars_index", "search_two_chars_bare");
  ratio("search_thousands_index", "search_thousands_bare");
  ratio("list_turns_5000", "list_turns_5000_bare");
  for (const char* w : kLongWords) {
    if (g_long_newest > 0) {
      ratio((std::string("long_") + w).c_str(), (std::string("long_") + w + "_bare").c_str());
      ratio((std::string("long_") + w).c_str(), (std::string("long_") + w + "_bare_own").c_str());
    }
  }
  ratio("list_cached_threads", "list_cached_threads_bare");
  ratio("list_cached_threads", "list_cached_threads_bare_json");
  benchmark::Shutdown();
  return 0;
}

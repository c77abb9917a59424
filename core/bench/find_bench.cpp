// Find in a long thread: the transcript's find command over one thread of 20,000 turns of a few
// hundred to a few thousand characters, a word in about one turn in six ("because"), with its
// JSON answer as the page gets it, beside a bare read of every turn of the thread (its raw JSON
// and HTML stepped as text on a fresh connection, as the command opens one), and the find as it
// was before (every candidate turn read whole into the answer). Alternating, median of N.
//
//   find_bench FOLDER [--runs N] [--query WORD]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/json_answer.hpp"
#include "core/records.hpp"
#include "core/schema.hpp"
#include "core/store_file.hpp"
#include "core/text.hpp"
#include "core/turn_rows.hpp"
#include "core/turns.hpp"

namespace fs = std::filesystem;
using namespace orv;

namespace {

// The store's file name in main() spells this number out, and build() keeps a file that exists, so
// a new count needs a new name or an empty folder.
constexpr int kTurns = 20000;
const char* const kThread = "thread_find_bench";

// "because" is left out on purpose of the counts: a turn holds the default query only where
// turn_text() puts it in.
const char* const kWords[] = {
    "the", "plan", "covers", "migration", "window", "rollback", "steps", "and", "who", "signs", "off", "we",
    "should", "check", "data", "before", "moving", "it", "Привет", "проверка", "текста", "这是", "测试",
    "Αυτό", "κείμενο", "server", "request", "answer", "table", "rows", "index", "query", "result", "value",
    "then", "when", "which", "there", "about", "more", "time", "people", "into", "year", "good", "some"};

// Adds words until the text has at least `chars` bytes (UTF-8 bytes, not letters). With
// `with_word`, "because" goes in at the first word boundary at or after a random offset; chars + 1
// means no more of it, as the loop ends before that size. A late offset can be jumped over: with
// 80 bytes wanted and offset 78, a text of 75 takes " rollback", reaches 84 and ends without the
// word.
std::string turn_text(std::mt19937& rng, std::size_t chars, bool with_word) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  std::size_t at = with_word ? rng() % chars : chars + 1;
  while (text.size() < chars) {
    if (!text.empty()) text += ' ';
    if (text.size() >= at) {
      text += "because";
      at = chars + 1;
    } else {
      text += kWords[pick(rng)];
    }
  }
  return text;
}

// Makes the store once and leaves an existing file as it is, so later runs in the same folder
// measure the same data. All rows go in under one transaction, which spares a commit for each of
// the 20,000 inserts.
void build(const fs::path& db_path) {
  if (fs::exists(db_path)) return;
  auto db = open_db_at(db_path);
  if (!db || !init_db_on(*db) || !db->exec("BEGIN")) std::abort();
  if (!db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
               "VALUES (?1, 'chatgpt', 'conv-find', 'Long', 1, 'imported')",
               std::string(kThread))) {
    std::abort();
  }
  auto st = db->prepare(
      "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at, sync_state) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'provider_imported')");
  // A fixed seed, so a rebuild with the same library draws the same texts.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> user_len(80, 900), assistant_len(300, 3500);
  // About 3,234 of the 20,000 turns are drawn to hold the word.
  std::bernoulli_distribution has_word(0.1617);
  for (int n = 0; n < kTurns; ++n) {
    bool user = n % 2 == 0;
    std::string text = turn_text(rng, user ? user_len(rng) : assistant_len(rng), has_word(rng));
    Json raw = Json::object();
    raw["attachments"] = Json::array();
    raw["attemptId"] = "";
    raw["syncState"] = "provider_imported";
    raw["text"] = text;
    std::string html = plain_text_to_html(text);
    // Turns lie one second apart, so ordering by created_at gives back the order of insertion and
    // the id never has to break a tie.
    std::int64_t at = 1600000000000 + static_cast<std::int64_t>(n) * 1000;
    if (!st->bind_all("turn_find_" + std::to_string(n), std::string(kThread), std::string(user ? "user" : "assistant"),
                      html, dump_compact(raw), at) ||
        !st->run()) {
      std::abort();
    }
    // SQLite takes new bindings only on a statement that has been reset after its last step.
    sqlite3_reset(st->handle());
  }
  st = Stmt();
  if (!db->exec("COMMIT")) std::abort();
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Takes a copy because it sorts. Needs at least one value; for an even count it gives the upper of
// the two middle ones, so the third smallest of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every turn of the thread stepped, its raw JSON and HTML read as text.
double bare_read(const fs::path& db_path, std::size_t& bytes) {
  // The clock starts before the open, so the cost of a fresh connection is part of the figure.
  auto t = std::chrono::steady_clock::now();
  auto db = open_db_at(db_path);
  auto st = db->prepare("SELECT content_raw_json, content_rendered_html FROM turns WHERE thread_id = ?1 "
                        "ORDER BY created_at ASC, id ASC");
  if (!st || !st->bind(1, std::string(kThread))) std::abort();
  // Starts from zero on each run, so the caller is left with the size of one read and not the sum
  // of all runs.
  bytes = 0;
  while (*st->step()) bytes += st->text(0)->size() + st->text(1)->size();
  return ms_since(t);
}

double find_now(const fs::path& db_path, const std::string& query, std::size_t& matches) {
  auto t = std::chrono::steady_clock::now();
  auto found = find_turns_in_thread(db_path, kThread, query);
  if (!found) std::abort();
  // Built only to be timed: the figure covers the search, the answer's JSON form and its text.
  std::string answer = answer_text(answer_form(*found));
  matches = 0;
  // Sums the occurrences within the turns, not the turns; a match that carries no count adds
  // nothing.
  for (const auto& m : found->matches) matches += static_cast<std::size_t>(m.count.value_or(0));
  return ms_since(t);
}

// The find as it was: the candidates by the stretch of the query, each read whole into the answer.
double find_before(const fs::path& db_path, const std::string& query) {
  auto t = std::chrono::steady_clock::now();
  auto db = open_db_at(db_path);
  // Rows are numbered from 0 inside the subquery, before the filter, so n is the turn's place in
  // the whole thread: a lone match in the third turn has n = 2. A turn without usable text is kept
  // whenever its HTML is not empty, whatever the query.
  auto st = db->prepare(std::string("SELECT ") + kTurnRecordColumns + R"sql(, n FROM (
      SELECT ROW_NUMBER() OVER (ORDER BY created_at ASC, id ASC) - 1 AS n, *,
        CASE WHEN json_valid(content_raw_json) AND json_type(content_raw_json, '$.text') = 'text'
             THEN json_extract(content_raw_json, '$.text') END AS search_text
      FROM turns WHERE thread_id = ?1)
    WHERE CASE WHEN search_text IS NOT NULL AND trim(search_text) <> ''
               THEN ?2 = '' OR instr(lower(search_text), ?2) > 0
               ELSE COALESCE(content_rendered_html, '') <> '' END
    ORDER BY n)sql");
  if (!st || !st->bind_all(std::string(kThread), turn_search_filter_key(query))) std::abort();
  Json matches = Json::array();
  while (*st->step()) {
    Json m = Json::object();
    // Column 11 is n, which follows the record columns 0 to 10; a column added to
    // kTurnRecordColumns moves it.
    m["index"] = *st->int64(11);
    m["turn"] = result_form(*turn_from_row(*st));
    matches.push_back(std::move(m));
  }
  Json answer = Json::object();
  answer["total"] = kTurns;
  answer["matches"] = std::move(matches);
  std::string text = answer.dump();
  return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: find_bench FOLDER [--runs N] [--query WORD]\n");
    return 2;
  }
  int runs = 7;
  std::string query = "because";
  // A flag given last without its value is passed over, as is an unknown one, and the defaults
  // stay.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (a == "--query" && i + 1 < argc) query = argv[++i];
  }
  fs::create_directories(argv[1]);
  const fs::path db_path = fs::path(argv[1]) / "find-20000.sqlite";
  build(db_path);
  std::vector<double> bare, now, before;
  std::size_t bytes = 0, matches = 0;
  // The three take turns within each round, so a slow spell of the machine falls on all of them
  // and not on one figure.
  for (int r = 0; r < runs; ++r) {
    bare.push_back(bare_read(db_path, bytes));
    now.push_back(find_now(db_path, query, matches));
    before.push_back(find_before(db_path, query));
  }
  // The ratios printed below divide by the bare read: a find of 30 ms beside a read of 20 ms
  // prints 1.50x.
  double b = median(bare), n = median(now), o = median(before);
  std::printf("%d turns (%.1f MB of raw JSON and HTML), \"%s\": %zu matches\n", kTurns,
              static_cast<double>(bytes) / 1e6, query.c_str(), matches);
  std::printf("find with its JSON answer %.1f ms; bare read of every turn %.1f ms; %.2fx\n", n, b, n / b);
  std::printf("the find as it was %.1f ms; %.2fx of the bare read\n", o, o / b);
  return 0;
}

// The search index under faults, run by hand on a store of years of use.
//
//   search_index_faults make FOLDER [--turns N]   a store of 10,000 threads and N turns (100,000)
//   search_index_faults writes STORE [BATCH]       writes every 100 ms while the index is built
//                                                  from nothing (BATCH turns a transaction at the
//                                                  most), then the same writes with no build
//   search_index_faults kills STORE [KILLS]        a start killed KILLS times (5) during its build,
//                                                  then a start left to finish
//   search_index_faults damage STORE KIND          unlinked | emptied | torn: damage to the index
//                                                  alone, then a start
//
// Each prints its figures; `damage` and `kills` end by comparing row counts and searches with the
// scan's answers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/local_store.hpp"
#include "core/schema.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/store_file.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

namespace fs = std::filesystem;
using namespace orv;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Exits with status 2, which keeps a run that could not be carried out apart from status 1,
// returned by the tests whose comparison or writes failed.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(2);
}

Db open_or_die(const fs::path& p) {
  auto db = open_db_at(p);
  if (!db) die(db.error().message);
  return std::move(*db);
}

std::int64_t one(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st || !st->first_row()) die("query failed: " + sql);
  return *st->int64(0);
}

// Planted by `make` in a handful of turns, and searched for by `searches_right`, which requires
// the index to answer it.
const char* kRare = "quixotically";

int make(const fs::path& folder, int turns) {
  fs::create_directories(folder);
  fs::path store = folder / "orvanel.sqlite";
  if (fs::exists(store)) die(store.string() + " exists");
  Db db = open_or_die(store);
  if (!init_db_on(db)) die("schema");
  // The fixed seed makes the text repeatable: the same number of turns gives the same words in the
  // same turns, so figures from two stores can be compared.
  std::mt19937 rng(42);
  const char* syll[] = {"ka", "lo", "mi", "ter", "an", "sel", "vo", "ri", "pen", "dus", "cha", "bre"};
  std::vector<std::string> words = {"the", "a", "to", "of", "and", "in", "is", "it", "you", "that", "function",
                                    "value", "данные", "функция", "データ", "関数", "数据", "café", "naïve", "🙂"};
  // Adds 3000 made-up words of two to four syllables to the 20 real ones, for 3020 in all. The
  // real ones stay at the front of the list, where the choice below falls most often.
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(rng() % 3); k < n; ++k) w += syll[rng() % 12];
    words.push_back(w);
  }
  // One transaction holds all the inserts; with a commit for each row, making the store would take
  // far longer.
  if (!db.exec("BEGIN")) die("begin");
  const int threads = 10000;
  for (int t = 0; t < threads; ++t) {
    // Threads whose number ends in 0 to 6 go to chatgpt and the rest to claude, so searches on
    // either service have something to find. ?1 is used twice: the remote id equals the local one.
    if (!db.run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) VALUES (?1, ?2, ?1, ?3, ?4)",
                "t" + std::to_string(t), t % 10 < 7 ? "chatgpt" : "claude", "Chat " + std::to_string(t),
                static_cast<std::int64_t>(1600000000000 + t * 60000))) {
      die("thread");
    }
  }
  for (int k = 0; k < turns; ++k) {
    std::string text;
    // Between 200 and 2599 bytes, passed by at most the last word. Cubing a fraction below 1
    // favours the front of the list: 0.5 gives 0.125 * 3020, word 377, while 0.9999 gives word
    // 3019, the last. Fractions under about 0.188 land on the 20 real words, so nearly a fifth of
    // the text is made of them.
    std::size_t length = 200 + rng() % 2400;
    while (text.size() < length) text += words[static_cast<std::size_t>(std::pow((rng() % 10000) / 10000.0, 3) * words.size())] + " ";
    // With 100,000 turns the step is 11,111, so the word goes into turns 17, 11128 and so on up to
    // 88905: nine turns, in threads of both services. The division needs at least 9 turns.
    if (k % (turns / 9) == 17) text += std::string(" ") + kRare;
    Json raw = Json::object();
    raw["text"] = text;
    if (!db.run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                "u" + std::to_string(k), "t" + std::to_string(k % threads), k % 2 ? "assistant" : "user",
                dump_compact(raw), static_cast<std::int64_t>(k))) {
      die("turn");
    }
  }
  if (!db.exec("COMMIT")) die("commit");
  std::printf("made %s: %d threads, %d turns, %.0f MB\n", store.c_str(), threads, turns,
              static_cast<double>(fs::file_size(store)) / 1e6);
  return 0;
}

// The index as a first start of this version finds it: none.
void drop_index(const fs::path& store) {
  // The triggers go along with the tables because they would otherwise stay on `turns` and fire on
  // later writes. Dropping the state table also drops the mark, so the next build begins from
  // nothing. VACUUM cannot run inside a transaction, and gives the freed pages back so that the
  // build does not start with them to reuse.
  Db db = open_or_die(store);
  if (!db.exec("DROP TRIGGER IF EXISTS turns_search_insert; DROP TRIGGER IF EXISTS turns_search_delete; "
               "DROP TRIGGER IF EXISTS turns_search_update; DROP TABLE IF EXISTS turns_search; "
               "DROP TABLE IF EXISTS turns_search_old; DROP TABLE IF EXISTS turn_search_state; VACUUM")) {
    die("drop index");
  }
}

// Timings and errors of one series of writes. `ms` holds failed writes as well as good ones, so
// its size equals `writes`; `errors` counts each message.
struct Waits {
  int writes = 0, failed = 0;
  std::vector<double> ms;
  std::map<std::string, int> errors;
};

// One round of the workspace's writes, each timed; the thread the caller runs them on stands
// for the window's.
void write_round(const fs::path& store, int n, Waits& w) {
  // Each callable returns an empty string for success and the error text otherwise. The clock
  // stops before any bookkeeping, so only the store call is measured.
  auto timed = [&](auto&& f) {
    auto t = Clock::now();
    std::string error = f();
    w.ms.push_back(ms_since(t));
    ++w.writes;
    if (!error.empty()) {
      ++w.failed;
      ++w.errors[error];
    }
  };
  std::string thread_id;
  timed([&] {
    auto r = create_local_thread(store, "chatgpt", "during the build " + std::to_string(n), std::nullopt);
    if (r) thread_id = r->id;
    return r ? std::string() : r.error();
  });
  timed([&] {
    // Falls back to a thread from `make` if the creation above failed, so that one failure does
    // not bring a second with it.
    auto r = append_local_turn(store, thread_id.empty() ? "t1" : thread_id, "user", "a turn written meanwhile " + std::to_string(n),
                               std::nullopt, std::nullopt, std::nullopt);
    return r ? std::string() : r.error();
  });
  timed([&] {
    // Walks through the made turns in steps of seven: round 0 edits u3, round 1 u10. A store of
    // 100,000 turns has such a turn for every round up to 14,285.
    auto r = update_turn_text(store, "u" + std::to_string(n * 7 + 3), "an edit meanwhile " + std::to_string(n));
    return r ? std::string() : r.error();
  });
  timed([&] {
    auto r = rename_thread(store, "t" + std::to_string(n % 10000), "renamed meanwhile " + std::to_string(n));
    return r ? std::string() : r.error();
  });
}

// Sorts the timings in place, so their order in time is lost to the caller. The percentile is a
// plain position in the sorted list: of 200 timings, p99 is the one at index 198. The cap keeps
// the position inside the list, and an empty list prints zeros.
void print_waits(const char* name, Waits& w) {
  std::sort(w.ms.begin(), w.ms.end());
  auto at = [&](double q) { return w.ms.empty() ? 0.0 : w.ms[std::min(w.ms.size() - 1, static_cast<std::size_t>(q * w.ms.size()))]; };
  std::printf("%s: %d writes, %d failed, median %.1f ms, p99 %.1f ms, longest %.1f ms\n", name, w.writes, w.failed, at(0.5),
              at(0.99), w.ms.empty() ? 0.0 : w.ms.back());
  for (const auto& [e, n] : w.errors) std::printf("  %d x %s\n", n, e.c_str());
}

int writes(const fs::path& store, std::int64_t batch) {
  drop_index(store);
  std::atomic<bool> done{false};
  double build_ms = 0;
  // The build runs on its own thread while the writes stay on this one, so both compete for the
  // same store. `done` is set last, after a failed build too, or the loop below would never end.
  std::thread builder([&] {
    auto t = Clock::now();
    SearchIndexBuild build;
    // A batch of 0, passed when none was given, leaves the default of SearchIndexBuild in place.
    if (batch > 0) build.batch = batch;
    auto r = keep_search_index(store, nullptr, nullptr, build);
    build_ms = ms_since(t);
    if (!r) std::printf("build failed: %s\n", r.error().c_str());
    done = true;
  });
  Waits during;
  int n = 0;
  while (!done) {
    write_round(store, n++, during);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After the join, `build_ms` can be read without a race.
  builder.join();
  std::printf("build: %.1f s\n", build_ms / 1000);
  print_waits("during the build", during);
  Waits bare;
  // At least 50 rounds, which is 200 writes, so the percentiles have enough to rest on. Numbering
  // goes on from `n`, so the baseline edits other turns than the build phase did: after 400
  // rounds, it runs from 400 to 499.
  for (int k = 0; k < std::max(50, n / 4); ++k) {
    write_round(store, n + k, bare);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  print_waits("no build (baseline)", bare);
  return during.failed == 0 ? 0 : 1;
}

// Returns the stored progress of the build, or -1 if the state table or its row is not there, as
// is the case right after `drop_index`.
std::int64_t mark(const fs::path& store) {
  Db db = open_or_die(store);
  auto st = db.prepare("SELECT indexed_upto FROM turn_search_state WHERE id = 1");
  if (!st || !st->first_row()) return -1;
  return *st->int64(0);
}

// A start as the program makes one: the check, the set-up, the index upkeep.
int start(const fs::path& store) {
  if (auto r = check_local_store(store); !r) die("check: " + r.error());
  if (auto r = set_up_local_store(store); !r) die("set-up: " + r.error());
  auto kept = keep_search_index(store, nullptr, nullptr);
  if (!kept) die("index: " + kept.error());
  return 0;
}

// Row counts by table name. Equality compares the names and numbers, not what the rows contain.
struct Counts {
  std::map<std::string, std::int64_t> rows;
  bool operator==(const Counts&) const = default;
};

Counts counts(const fs::path& store) {
  Db db = open_or_die(store);
  Counts c;
  for (const char* t : {"threads", "turns", "memories", "summaries", "send_attempts", "sync_audits"}) {
    c.rows[t] = one(db, std::string("SELECT COUNT(*) FROM ") + t);
  }
  return c;
}

// Searches by the index and by the scan agree, and the index serves the rare word.
bool searches_right(const fs::path& store) {
  bool ok = true;
  for (const std::string q : {kRare, "meanwhile", "café naïve", "данные", "kalomi", "the"}) {
    for (const std::string service : {"chatgpt", "claude"}) {
      auto scan = search_threads_by_scan(store, q, service);
      // Set to Scan beforehand, so the rare word passes the check below only if the search itself
      // reports Index.
      SearchRoad road = SearchRoad::Scan;
      auto got = search_threads(store, q, service, &road, 1);
      // Comparing the serialized forms makes the order of results count as well as their content.
      // A mismatch is printed and the loop goes on, so one run shows every query that differs.
      if (!scan || !got || dump_compact(result_form(*scan)) != dump_compact(result_form(*got))) {
        std::printf("  search %s on %s: differs from the scan\n", q.c_str(), service.c_str());
        ok = false;
      }
      if (q == kRare && road != SearchRoad::Index) {
        std::printf("  search %s on %s: not served by the index\n", q.c_str(), service.c_str());
        ok = false;
      }
    }
  }
  return ok;
}

int kills(const fs::path& store, int times) {
  drop_index(store);
  Counts before = counts(store);
  // Seeded by the process id, unlike in `make`, so that repeated runs kill the build at different
  // moments.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::int64_t total = before.rows["turns"];
  // Runs one time more than `times`: the last start is not killed and has to finish from whatever
  // the earlier ones left behind.
  for (int k = 0; k <= times; ++k) {
    std::int64_t at_start = mark(store);
    auto t = Clock::now();
    // Every Db made up to here has gone out of scope, which matters because an SQLite connection
    // must not be carried across a fork. The child leaves by _exit so that it does not print the
    // parent's buffered output a second time.
    pid_t child = ::fork();
    if (child == 0) _exit(start(store));
    int delay_ms = 2000 + static_cast<int>(rng() % 6000);
    int status = 0;
    bool killed = false;
    if (k < times) {
      // Waits 2 to 8 seconds in steps of 10 ms, so a start that finishes early is noticed and
      // reaped without sitting out the delay.
      for (int waited = 0; waited < delay_ms; waited += 10) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // SIGKILL cannot be caught, so the child gets no chance to commit, roll back or close the
      // store. Waiting for its end ensures that it is gone before the mark is read.
      if (::kill(child, SIGKILL) == 0) killed = ::waitpid(child, &status, 0) == child;
    } else {
      ::waitpid(child, &status, 0);
    }
    std::int64_t at_end = mark(store);
    Db db = open_or_die(store);
    // The mark is a rowid, not a count, so the turns up to it are counted. A missing mark of -1 is
    // raised to 0. The value for a complete index is tested first because it stands for a state
    // and not for a position.
    std::int64_t indexed = at_end == kSearchIndexComplete ? total : one(db, "SELECT COUNT(*) FROM turns WHERE rowid <= " + std::to_string(std::max<std::int64_t>(at_end, 0)));
    std::printf("start %d: %s after %.1f s; mark %lld -> %s; %lld of %lld turns indexed\n", k + 1,
                killed ? "killed" : "finished", ms_since(t) / 1000, static_cast<long long>(at_start),
                at_end == kSearchIndexComplete ? "complete" : std::to_string(at_end).c_str(),
                static_cast<long long>(indexed), static_cast<long long>(total));
  }
  if (!(counts(store) == before)) std::printf("row counts changed\n");
  Db db = open_or_die(store);
  // Asked before this process does any upkeep of its own, so the answer describes what the child
  // starts left.
  bool sound = search_index_sound(db);
  (void)keep_search_index(store, nullptr, nullptr);  // trusts it in this process
  bool right = searches_right(store);
  std::printf("index sound: %s; searches right: %s; rows kept: %s\n", sound ? "yes" : "no", right ? "yes" : "no",
              counts(store) == before ? "yes" : "no");
  return sound && right ? 0 : 1;
}

int damage(const fs::path& store, const std::string& kind) {
  // A complete index first, and a turn written after the day's copy.
  if (auto r = start(store); r) return r;
  if (!append_local_turn(store, "t1", "user", "a turn written meanwhile, after the day's copy", std::nullopt,
                         std::nullopt, std::nullopt)) {
    die("append");
  }
  // Taken after the append, so a store put back from an earlier copy would show one turn too few.
  Counts before = counts(store);
  {
    Db db = open_or_die(store);
    if (kind == "unlinked") {
      // Removes only the schema entry of the table in which FTS5 keeps its index data: the pages
      // stay in the file, but no table name leads to them. SQLite refuses changes to sqlite_master
      // unless writable_schema is on.
      if (!db.exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = 'turns_search_data'; "
                   "PRAGMA writable_schema = OFF")) {
        die("unlink");
      }
    } else if (kind == "emptied") {
      // An FTS5 command written as an insert into the column named after the table. It clears the
      // index entries and leaves the rows of `turns` alone.
      if (!db.exec("INSERT INTO turns_search(turns_search) VALUES ('delete-all')")) die("empty");
    } else if (kind == "torn") {
      std::int64_t size = one(db, "PRAGMA page_size");
      // dbstat lists which pages of the file belong to a table, so the damage can be aimed at the
      // index and miss the user's rows. It exists only in SQLite builds that include it. The first
      // 100 pages are skipped and up to three taken; a smaller index yields none, and the count
      // printed below is then 0.
      auto st = db.prepare("SELECT pageno FROM dbstat WHERE name = 'turns_search_data' ORDER BY pageno LIMIT 3 OFFSET 100");
      if (!st) die("dbstat");
      std::vector<std::int64_t> pages;
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        pages.push_back(*st->int64(0));
      }
      std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
      for (auto page : pages) {
        // SQLite numbers pages from 1, so with pages of 4096 bytes page 5 begins at byte 16384,
        // and its first 2048 bytes are overwritten. Writing to the file directly bypasses SQLite,
        // which would never write such a page itself.
        f.seekp((page - 1) * size);
        std::string junk(static_cast<std::size_t>(size / 2), '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
      }
      std::printf("tore the first half of %zu pages of the index data\n", pages.size());
    } else {
      die("kind: unlinked, emptied or torn");
    }
  }
  // The block above has ended, so its connection and file stream are gone before the store is
  // opened again.
  std::printf("quick check after the damage: %s\n", is_valid_sqlite_file(store) ? "ok" : "failed");
  auto t = Clock::now();
  start(store);
  std::printf("start with the damage: %.1f s\n", ms_since(t) / 1000);
  bool restored = false;
  // A file with this mark in its name is taken as the sign that the whole store was set aside. The
  // name alone decides, so the folder should hold no such file before the run.
  for (const auto& e : fs::directory_iterator(store.parent_path())) {
    if (e.path().filename().string().find(".invalid-") != std::string::npos) restored = true;
  }
  Counts after = counts(store);
  bool right = searches_right(store);
  std::printf("restored: %s; every row kept: %s (turns %lld); quick check: %s; searches right: %s\n",
              restored ? "yes" : "no", after == before ? "yes" : "no", static_cast<long long>(after.rows["turns"]),
              is_valid_sqlite_file(store) ? "ok" : "failed", right ? "yes" : "no");
  // Success means that the damage stayed a matter of the index: no store set aside, no row count
  // changed, and searches that match the scan.
  return !restored && after == before && right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: search_index_faults make FOLDER [--turns N] | writes STORE | kills STORE [N] | damage STORE KIND");
  std::string what = argv[1];
  fs::path target = argv[2];
  if (what == "make") {
    int turns = 100000;
    if (argc >= 5 && std::string(argv[3]) == "--turns") turns = std::atoi(argv[4]);
    return make(target, turns);
  }
  // A missing batch becomes 0, and so does text that is not a number, since atoll returns 0 for
  // it; both mean the default size.
  if (what == "writes") return writes(target, argc >= 4 ? std::atoll(argv[3]) : 0);
  if (what == "kills") return kills(target, argc >= 4 ? std::atoi(argv[3]) : 5);
  if (what == "damage" && argc >= 4) return damage(target, argv[3]);
  die("unknown command");
}

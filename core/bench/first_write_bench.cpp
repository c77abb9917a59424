// The first write after start: start-up's store steps (the folder, the check with the day's
// copy, the set-up) and then one turn appended, on a big store beside an empty one, alternating,
// each start after a clean end of the run before (the end's note written as the program writes
// it) and each after an end that was not clean (no note: every page is read, as every start
// did before the note). The day's copy is made before the first run, so no run pays for it;
// --day removes the day's slot before each start to time the first start of the day instead:
// after a clean end the copy then runs beside the write, on a thread of its own at the lowest
// priority as the program runs it, and its time to the slot is printed apart; the same start
// the way it went before (every page read and the file copied ahead of the set-up) alternates
// with it on the big store.
//
//   first_write_bench BIG_FOLDER EMPTY_FOLDER [--runs N] [--day] [--pages PAGES_PER_COPY_STEP]
//                     [--clean-only] [--no-before] [--search WORD]
//
// --search times, after the first write of each start, the first search of the process for
// WORD (ChatGPT's threads, the window's road) from the end of the start's check.
//
// --clean-only leaves out the starts after an end that was not clean; --no-before leaves out
// the start the way it went before (with --day). Each run's figures go to standard error too.
//
// BIG_FOLDER holds the store as "orvanel.sqlite" (a copy: each run appends one turn to it);
// EMPTY_FOLDER is made with an empty store when it has none. Prints the medians and the ratios
// on standard error (start-up's own lines go to standard output).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/search.hpp"
#include "core/store_file.hpp"
#include "core/thread_priority.hpp"
#include "core/threads.hpp"
#include "core/turns.hpp"

namespace fs = std::filesystem;
using namespace orv;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string first_thread(const fs::path& db) {
  auto text = read_text_for_key(db, "SELECT id FROM threads WHERE ?1 = ?1 ORDER BY last_updated DESC LIMIT 1", "x");
  if (!text || !*text) {
    auto made = create_local_thread(db, "chatgpt", std::string("Bench"), std::nullopt);
    if (!made) std::abort();
    return made->id;
  }
  return **text;
}

fs::path todays_slot(const fs::path& db) {
  return db.parent_path() / "backups" / ("orvanel-slot" + std::to_string(day_number(now_ms_or_zero()) % 3) + ".sqlite");
}

// Start-up's check as it ran before the day's copy went beside the user's work: every page
// read whenever the day's copy was due, and the file copied before the set-up.
bool check_as_before(const fs::path& db) {
  RestoreFileOps ops = default_restore_file_ops();
  const bool clean = take_store_closed_note(db);
  ops.read_every_page = !clean || daily_backup_due_at(db, now_ms_or_zero());
  if (!restore_database_if_invalid_at(db, ops)) return false;
  backup_database_daily_at(db, now_ms_or_zero());
  return true;
}

int g_pages_per_step = DayCopySteps{}.pages_per_step;

std::string g_search_word;

struct Start {
  double first_write_ms = 0;
  double checked_ms = 0;  // to the end of the start's check
  double search_ms = 0;   // the first search, from the end of the check to its answer
  double search_own_ms = 0;  // the same search alone
  double copied_ms = 0;  // to the day's slot written, when a copy ran beside the write
};

// One start to its first write, in milliseconds.
Start first_write(const std::string& dir, const std::string& thread, bool clean, bool day, bool as_before = false) {
  const fs::path db = local_store_path(dir);
  if (clean) note_store_closed(db);
  if (day) fs::remove(todays_slot(db));
  Start out;
  auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
  bool checked = prepare_local_store_folder(dir) && (as_before ? check_as_before(db) : check_local_store(db).ok());
  out.checked_ms = since();
  if (!checked || !set_up_local_store(db)) std::abort();
  std::thread copy;
  if (daily_backup_due_at(db, now_ms_or_zero())) {
    copy = std::thread([&] {
      lower_this_thread_priority();
      DayCopySteps steps;
      steps.pages_per_step = g_pages_per_step;
      if (copy_store_for_the_day_at(db, now_ms_or_zero(), steps) != DayCopyOutcome::Written) std::abort();
      out.copied_ms = since();
    });
  }
  auto written = append_local_turn(db, thread, "user", "the first change after start", std::nullopt, std::nullopt, std::nullopt);
  if (!written) std::abort();
  out.first_write_ms = since();
  if (!g_search_word.empty()) {
    const double asked = since();
    auto hits = search_threads(db, g_search_word, "chatgpt");
    out.search_own_ms = since() - asked;
    if (!hits) std::abort();
    out.search_ms = since() - out.checked_ms;
  }
  if (copy.joinable()) copy.join();
  if (day && !fs::exists(todays_slot(db))) std::abort();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_write_bench BIG_FOLDER EMPTY_FOLDER [--runs N] [--day]\n");
    return 2;
  }
  const std::string big = argv[1], empty = argv[2];
  int runs = 7;
  bool day = false, clean_only = false, before = true;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (a == "--day") day = true;
    if (a == "--clean-only") clean_only = true;
    if (a == "--no-before") before = false;
    if (a == "--pages" && i + 1 < argc) g_pages_per_step = std::atoi(argv[++i]);
    if (a == "--search" && i + 1 < argc) g_search_word = argv[++i];
  }
  std::vector<std::string> threads;
  for (const auto& dir : {big, empty}) {
    if (!open_local_store(dir)) std::abort();  // makes the day's copy
    threads.push_back(first_thread(local_store_path(dir)));
  }
  std::fprintf(stderr, "big store %.0f MB\n", static_cast<double>(fs::file_size(local_store_path(big))) / 1e6);
  for (bool clean : {true, false}) {
    if (!clean && clean_only) break;
    std::vector<double> on_big, on_empty, big_before, copied, searched, checks, own;
    for (int r = 0; r < runs; ++r) {
      if (day && clean && before) big_before.push_back(first_write(big, threads[0], clean, day, true).first_write_ms);
      Start b = first_write(big, threads[0], clean, day);
      on_big.push_back(b.first_write_ms);
      if (b.copied_ms > 0) copied.push_back(b.copied_ms);
      searched.push_back(b.search_ms);
      checks.push_back(b.checked_ms);
      own.push_back(b.search_own_ms);
      on_empty.push_back(first_write(empty, threads[1], clean, day).first_write_ms);
      std::fprintf(stderr, "  run %d: big %.1f ms, empty %.1f ms", r + 1, b.first_write_ms, on_empty.back());
      if (!g_search_word.empty()) {
        std::fprintf(stderr, "; big: check ended at %.1f ms, first search answered %.1f ms after it (%.1f ms its own)",
                     b.checked_ms, b.search_ms, b.search_own_ms);
      }
      std::fprintf(stderr, "\n");
    }
    double b = median(on_big), e = median(on_empty);
    std::fprintf(stderr, "%s%s: big %.1f ms, empty %.1f ms, %.2fx (median of %d)\n",
                 clean ? "after a clean end" : "after an end that was not clean", day ? ", first start of the day" : "",
                 b, e, e > 0 ? b / e : 0, runs);
    if (!big_before.empty()) {
      std::fprintf(stderr, "  the same start as before (every page read, the file copied first): big %.1f ms, %.2fx\n",
                   median(big_before), e > 0 ? median(big_before) / e : 0);
    }
    if (!copied.empty()) std::fprintf(stderr, "  the day's copy beside it, to its slot: %.1f ms\n", median(copied));
    if (!g_search_word.empty()) {
      std::fprintf(stderr, "  \"%s\": the check ended at %.1f ms, the first search answered %.1f ms after it, "
                   "%.1f ms its own (the set-up and the first write before it; medians)\n",
                   g_search_word.c_str(), median(checks), median(searched), median(own));
    }
  }
  return 0;
}

// The first write after start: start-up's store steps (the folder, the check with the day's
// copy, the set-up) and then one turn appended, on a big store beside an empty one, alternating,
// each start after a clean end of the run before (the end's note written as the program writes
// it) and each after an end that was not clean (no note: every page is read, as every start
// did before the note). The day's copy is made before the first run, so no run pays for it;
// --day removes the day's slot before each start to time the first start of the day instead.
//
//   first_write_bench BIG_FOLDER EMPTY_FOLDER [--runs N] [--day]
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
#include <vector>

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/store_file.hpp"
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

// One start to its first write, in milliseconds.
double first_write(const std::string& dir, const std::string& thread, bool clean, bool day) {
  const fs::path db = local_store_path(dir);
  if (clean) note_store_closed(db);
  if (day) fs::remove(db.parent_path() / "backups" / ("orvanel-slot" + std::to_string(day_number(now_ms_or_zero()) % 3) + ".sqlite"));
  auto start = std::chrono::steady_clock::now();
  if (!prepare_local_store_folder(dir) || !check_local_store(db) || !set_up_local_store(db)) std::abort();
  auto written = append_local_turn(db, thread, "user", "the first change after start", std::nullopt, std::nullopt, std::nullopt);
  if (!written) std::abort();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_write_bench BIG_FOLDER EMPTY_FOLDER [--runs N] [--day]\n");
    return 2;
  }
  const std::string big = argv[1], empty = argv[2];
  int runs = 7;
  bool day = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (a == "--day") day = true;
  }
  std::vector<std::string> threads;
  for (const auto& dir : {big, empty}) {
    if (!open_local_store(dir)) std::abort();  // makes the day's copy
    threads.push_back(first_thread(local_store_path(dir)));
  }
  std::fprintf(stderr, "big store %.0f MB\n", static_cast<double>(fs::file_size(local_store_path(big))) / 1e6);
  for (bool clean : {true, false}) {
    std::vector<double> on_big, on_empty;
    for (int r = 0; r < runs; ++r) {
      on_big.push_back(first_write(big, threads[0], clean, day));
      on_empty.push_back(first_write(empty, threads[1], clean, day));
    }
    double b = median(on_big), e = median(on_empty);
    std::fprintf(stderr, "%s%s: big %.1f ms, empty %.1f ms, %.2fx (median of %d)\n",
                 clean ? "after a clean end" : "after an end that was not clean", day ? ", first start of the day" : "",
                 b, e, e > 0 ? b / e : 0, runs);
  }
  return 0;
}

// Hand-run: cmake -DORV_BUILD_BENCH=ON, then build-bench/import/bench/index_bench.
// finish_provider_thread_index with 5,000 listed conversations, first into an empty store
// (every thread new) and then again (every thread updated), beside the bare baseline: the same
// upserts through sqlite3 directly in one transaction, as the command runs them. Medians of 7
// runs; a sample of upserts committing one by one shows what a transaction saves.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/local_store.hpp"
#include "core/testing/scratch_dir.hpp"
#include "core/threads.hpp"
#include "import/index.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 5000;
constexpr int kRuns = 7;
constexpr int kAutocommitThreads = 500;  // one flush each: a sample, scaled up

// Adding the index to a twelve-digit number keeps the ids distinct and equally long. Every tenth
// conversation has a project, 500 in all, spread over seven names: index 20 gets "Project 6".
std::vector<ProviderThreadInput> listing() {
  std::vector<ProviderThreadInput> out;
  for (int i = 0; i < kThreads; ++i) {
    ProviderThreadInput t;
    t.remote_thread_id = "0e2e1000-0000-4000-8000-" + std::to_string(100000000000 + i);
    t.title = "Conversation number " + std::to_string(i);
    t.updated_at = 1762075800000 + i;
    if (i % 10 == 0) t.project_name = "Project " + std::to_string(i % 7);
    out.push_back(std::move(t));
  }
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and takes the middle, index 3 of 7 samples; it needs at least one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare upsert, one statement per conversation, prepared each time as the command does.
double bare(const std::string& path, const std::vector<ProviderThreadInput>& threads, bool one_transaction) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // Opening and closing the connection stay outside the measured time.
  auto start = Clock::now();
  // Without this BEGIN, SQLite commits after each statement, which is what the one-by-one sample
  // measures.
  if (one_transaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& t : threads) {
    sqlite3_stmt* st = nullptr;
    // On a known conversation the update leaves id, origin and project name as first stored; only
    // title and time are renewed and the deletion marks cleared. The second pass over the same
    // list therefore takes this branch for each row.
    sqlite3_prepare_v2(db,
                       "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind, "
                       "project_name) VALUES (?1, ?2, ?3, ?4, ?5, 'remote_available', ?6) "
                       "ON CONFLICT(service, remote_thread_id) DO UPDATE SET title = excluded.title, "
                       "last_updated = excluded.last_updated, is_deleted = 0, deletion_miss_count = 0",
                       -1, &st, nullptr);
    std::string id = remote_thread_local_id("chatgpt", t.remote_thread_id);
    // SQLITE_TRANSIENT makes SQLite copy the text; the literal service name outlives the statement
    // and needs no copy.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "chatgpt", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, t.remote_thread_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, t.title.c_str(), -1, SQLITE_TRANSIENT);
    // Read without a check, so each conversation passed in must have a time, as those from
    // listing() do.
    sqlite3_bind_int64(st, 5, *t.updated_at);
    if (t.project_name) {
      sqlite3_bind_text(st, 6, t.project_name->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(st, 6);
    }
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  // The commit comes before the clock is read, so its write to disk counts.
  if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double ms = ms_since(start);
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main() {
  const auto threads = listing();
  std::vector<double> first, again, bare_first, bare_again, bare_tx_first;
  // The real buffer of std::cout is remembered here, since the command's output goes to a string
  // during timing to keep terminal speed out of the figures.
  std::streambuf* out = std::cout.rdbuf();
  std::ostringstream quiet;
  for (int run = 0; run < kRuns; ++run) {
    {
      // A new directory in each run makes the first listing insert every thread; a reused store
      // would turn it into updates.
      testing::ScratchDir dir;
      if (!open_local_store(dir.path).ok()) return 1;
      FakePlatform fake;
      App app{fake};
      set_app_data_dir(app, dir.path);
      std::cout.rdbuf(quiet.rdbuf());
      auto start = Clock::now();
      auto listed = finish_provider_thread_index(app, "chatgpt", threads);
      first.push_back(ms_since(start));
      // Same store and same list, so this call measures updates alone.
      start = Clock::now();
      auto relisted = finish_provider_thread_index(app, "chatgpt", threads);
      again.push_back(ms_since(start));
      // Put back before the checks, so that the early return also leaves std::cout with its own
      // buffer.
      std::cout.rdbuf(out);
      if (!listed || listed->size() != threads.size() || !relisted) {
        std::cerr << "index failed\n";
        return 1;
      }
    }
    {
      // The baseline gets its own empty store, because the command has already filled the other
      // one.
      testing::ScratchDir dir;
      if (!open_local_store(dir.path).ok()) return 1;
      std::string path = local_store_path(dir.path).string();
      // Order matters: the first call inserts all rows, the second finds them there and updates.
      bare_first.push_back(bare(path, threads, true));
      bare_again.push_back(bare(path, threads, true));
    }
    // Committing one by one is slow, so it is measured in a single run with the first 500
    // conversations, again in a fresh store.
    if (run == 0) {
      testing::ScratchDir dir;
      if (!open_local_store(dir.path).ok()) return 1;
      std::vector<ProviderThreadInput> sample(threads.begin(), threads.begin() + kAutocommitThreads);
      bare_tx_first.push_back(bare(local_store_path(dir.path).string(), sample, false));
    }
  }
  std::printf("finish_provider_thread_index, %d threads, median of %d\n", kThreads, kRuns);
  std::printf("  first listing (all new):    %8.1f ms   bare upserts %8.1f ms   ratio %.2fx\n",
              median(first), median(bare_first), median(first) / median(bare_first));
  std::printf("  listing again (all known):  %8.1f ms   bare upserts %8.1f ms   ratio %.2fx\n",
              median(again), median(bare_again), median(again) / median(bare_again));
  // Scales the sample by 5000 / 500: 800 ms measured prints about 8000 ms. The double is
  // multiplied first, so no integer division cuts the result.
  std::printf("  bare upserts committing one by one: %.1f ms for %d (about %.0f ms for %d)\n",
              bare_tx_first[0], kAutocommitThreads, bare_tx_first[0] * kThreads / kAutocommitThreads,
              kThreads);
  return 0;
}

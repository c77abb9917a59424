// An import of a 5,000-turn conversation, into an empty thread and into a thread that already
// holds the same 5,000 turns, beside the bare cost of writing the same rows: one prepared
// insert stepped 5,000 times in one transaction on the same database. Medians of 9 runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "import/finish.hpp"
#include "import/imported_turn.hpp"

namespace fs = std::filesystem;
using namespace orv;

namespace {

constexpr int kTurns = 5000;
constexpr int kRuns = 9;
constexpr std::int64_t kNow = 1700000000000;

// Whole words are added until the length is reached, so the text may overrun: from 1199 of 1200
// characters, "platform" and a full stop with line break end it at 1209. About one separator in
// twelve ends a line.
std::string words(std::mt19937& rng, std::size_t chars) {
  static const char* vocab[] = {"the", "train", "leaves", "at", "nine", "from", "platform", "four", "and",
                                "you", "can", "book", "a", "seat", "online", "function", "returns", "value"};
  std::string out;
  while (out.size() < chars) {
    out += vocab[rng() % 18];
    out += rng() % 12 ? " " : ".\n";
  }
  return out;
}

ImportRequest conversation() {
  // The fixed seed gives the same texts in each process, so results of separate runs compare the
  // same conversation.
  std::mt19937 rng(11);
  ImportRequest r;
  r.service = "chatgpt";
  r.remote_thread_id = "conv-bench";
  r.title = "Bench";
  for (int i = 0; i < kTurns; ++i) {
    // User and assistant turns alternate, starting with the user. Times step by 100 ms from kNow -
    // 1000000 to kNow - 500100, so they rise with the index and all lie before the import's own
    // time.
    ProviderImportTurnInput t;
    t.role = i % 2 ? "assistant" : "user";
    t.plain_text = words(rng, i % 2 ? 1200 : 200);
    t.rendered_html = "<div><p>" + t.plain_text + "</p></div>";
    t.created_at = kNow - 1000000 + i * 100;
    t.source = "json_mapping";
    t.source_node_id = "node-" + std::to_string(i);
    r.turns.push_back(std::move(t));
  }
  return r;
}

// Takes a copy, so sorting leaves the caller's samples in run order. With 9 samples, index 4 is
// the true middle; an empty list must not be passed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Reports on stderr, which stays visible while stdout is redirected.
bool ok(const DbStatus& s) {
  if (!s) std::fprintf(stderr, "%s\n", s.error().message.c_str());
  return s.ok();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orv-import-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the path may be read from the array only after
  // this call.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path path = dir / "orvanel.sqlite";
  auto db = open_db_at(path);
  if (!db || !init_db_on(*db)) return 1;
  const ImportRequest request = conversation();
  const std::string thread_id = remote_thread_local_id(request.service, request.remote_thread_id);

  // The rows the import writes for this capture, ready made for the bare inserts.
  struct Row {
    std::string id, role, html, raw, node;
    std::int64_t created_at, provider_created_at;
  };
  std::vector<Row> rows;
  // Row times step by 10 ms and end just before kNow: the first is kNow - 50000, the last kNow -
  // 10. Ids and raw JSON are worked out here, outside the timed part, so the baseline pays for the
  // database work alone.
  const std::int64_t base = kNow - 10 * kTurns;
  for (int i = 0; i < kTurns; ++i) {
    const auto& t = request.turns[static_cast<std::size_t>(i)];
    const std::int64_t at = base + 10 * i;
    rows.push_back({stable_turn_id(thread_id, t.role, at, *t.rendered_html), t.role, *t.rendered_html,
                    imported_turn_raw_json(t, "json_mapping"), *t.source_node_id, at, *t.created_at});
  }

  BranchSwitchStore approvals;
  ImportEnv env;
  env.database_path = path;
  env.approvals = &approvals;
  env.clock = [] { return now_ms(); };

  // Import lines go to /dev/null while timing.
  std::fflush(stdout);
  // Keeps a second descriptor for the real stdout, so that it can be put back for the report.
  const int saved_stdout = ::dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);

  // Where an import's time goes: before the transaction, the delete, the inserts, the rest
  // of the transaction, after the commit.
  std::chrono::steady_clock::time_point start, last;
  // Five slots, one for each stage in the order above; both kinds of import add to the same
  // totals.
  std::vector<double> stage_ms(5, 0.0);
  // Each known point charges the time since the previous one to its slot. Points at 3, 5, 45 and
  // 50 ms with a return at 51 add 3, 2, 40, 5 and 1. Another point returns without moving `last`,
  // so its time falls to the next known one.
  env.probe = [&](RebuildPoint point, std::size_t) {
    auto now = std::chrono::steady_clock::now();
    int stage = point == RebuildPoint::begun ? 0 : point == RebuildPoint::deleted ? 1
              : point == RebuildPoint::captured_all ? 2 : point == RebuildPoint::committed ? 3 : -1;
    if (stage < 0) return;
    stage_ms[static_cast<std::size_t>(stage)] += std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
  };
  auto timed_import = [&]() {
    // `last` must be set afresh, or the first stage would also hold the time since the previous
    // import.
    start = last = std::chrono::steady_clock::now();
    bool done = run_provider_import(*db, request, kNow, env).ok();
    stage_ms[4] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
    return done;
  };

  std::vector<double> into_empty, into_same, bare, bare_replace;
  // Opens no transaction itself: the caller must put BEGIN and COMMIT around it, otherwise each
  // row would commit alone. The statement is prepared once per call and reset before each row.
  auto bare_inserts = [&]() -> bool {
    auto st = db->prepare(
        "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, artifact_type, "
        "artifact_source, created_at, has_images, has_artifacts, attempt_id, sync_state, provider_node_id, "
        "provider_created_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, 0, 0, NULL, 'provider_confirmed', ?7, ?8)");
    if (!st) return false;
    for (const Row& r : rows) {
      sqlite3_reset(st->handle());
      if (!st->bind_all(r.id, thread_id, r.role, r.html, r.raw, r.created_at, r.node, r.provider_created_at) ||
          !st->run()) {
        return false;
      }
    }
    return true;
  };
  for (int run = 0; run < kRuns; ++run) {
    // Clearing happens before the clock starts. Only turns are removed; what an earlier run wrote
    // to other tables stays.
    if (!ok(db->exec("DELETE FROM turns"))) return 1;
    auto t0 = std::chrono::steady_clock::now();
    if (!timed_import()) return 2;
    into_empty.push_back(ms_since(t0));

    // Nothing is cleared in between, so this import finds the very turns the previous one has just
    // stored.
    t0 = std::chrono::steady_clock::now();
    if (!timed_import()) return 2;
    into_same.push_back(ms_since(t0));

    // The baseline must start from an empty table as well, so the imported turns go first.
    if (!ok(db->exec("DELETE FROM turns"))) return 1;
    t0 = std::chrono::steady_clock::now();
    // BEGIN IMMEDIATE takes the write lock at the start, and the COMMIT lies inside the measured
    // time. Exit code 3 stands for a failed baseline, 2 for a failed import, 1 for failed setup.
    if (!ok(db->exec("BEGIN IMMEDIATE")) || !bare_inserts() || !ok(db->exec("COMMIT"))) return 3;
    bare.push_back(ms_since(t0));

    // The same rows over a thread that holds them: the delete and the inserts, bare.
    t0 = std::chrono::steady_clock::now();
    if (!ok(db->exec("BEGIN IMMEDIATE")) || !ok(db->run("DELETE FROM turns WHERE thread_id = ?1", thread_id)) ||
        !bare_inserts() || !ok(db->exec("COMMIT"))) {
      return 3;
    }
    bare_replace.push_back(ms_since(t0));
  }
  // Lines still buffered must leave while stdout is /dev/null; flushed after the switch back, they
  // would land in the report.
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);

  // Divisor of the ratios below: an import of 90 ms over a baseline of 60 ms prints 1.50x.
  const double bare_ms = median(bare);
  std::printf("import of %d turns, median of %d runs\n", kTurns, kRuns);
  std::printf("  into an empty thread:              %8.2f ms  (%.2fx)\n", median(into_empty), median(into_empty) / bare_ms);
  std::printf("  into a thread with the same turns: %8.2f ms  (%.2fx; %.2fx of the bare delete and inserts)\n",
              median(into_same), median(into_same) / bare_ms, median(into_same) / median(bare_replace));
  std::printf("  bare inserts, one transaction:     %8.2f ms\n", bare_ms);
  std::printf("  bare delete and inserts, one transaction: %8.2f ms\n", median(bare_replace));
  // Divided by 18, the two imports of each of the 9 runs. These are means over both kinds, so they
  // need not add up to either median above.
  std::printf("  an import's mean time by stage: before %.2f, delete %.2f, inserts %.2f, commit %.2f, after %.2f ms\n",
              stage_ms[0] / (2 * kRuns), stage_ms[1] / (2 * kRuns), stage_ms[2] / (2 * kRuns),
              stage_ms[3] / (2 * kRuns), stage_ms[4] / (2 * kRuns));
  // The connection is let go before its database file is deleted.
  db = Db();
  fs::remove_all(dir);
  return 0;
}

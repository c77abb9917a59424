#include "core/search.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/local_store.hpp"
#include "core/search_index.hpp"
#include "core/search_roads.hpp"

namespace orv {

namespace {

bool index_can_serve(Db& db, const Query& q) { return !q.trimmed.empty() && search_index_ready(db); }

// Every candidate the matching rule turned down was rightly named by the index's own rule (its
// folding differs from the search's); a store that cannot say counts as sound.
bool named_rightly(Db& db, const RoadReport& report) {
  for (const auto& group : report.turned_down) {
    auto right = search_index_names_rightly(db, group.turns, group.holds);
    if (right && !*right) return false;
  }
  return true;
}

// A sieve used only while its piece is in at most this part of the turns: beyond it the rule
// would read most of a thread's turns anyway.
constexpr double kSieveShare = 1.0 / 16;

// The index's newest candidates read to tell how dense a query's candidates are.
constexpr std::int64_t kDensityProbe = 64;
// What the index's road pays for one candidate (read, mapped to its thread, and its share of the
// rule's reads), in the scan's virtual-machine steps: measured on stores of a million turns.
constexpr double kStepsPerCandidate = 3.0;

// Watches every statement of one search on its connection (a progress handler is the one
// place SQLite lets a running statement be stopped from its own thread):
// - a caller's stop: the search ends at once, whatever road it is on;
// - the scan's budget, while armed: once the scan has taken that many steps short of
//   kSearchScanNearlyDone threads, it is stopped so that the index answers;
// - a command waiting for the lock: the search lets go of its read lock, the command goes
//   first, and the search begins again (at most kMaxYields times, then it goes on regardless).
class Watch {
 public:
  Watch(Db& db, const SearchControl* control) : db_(db), control_(control) {
    sqlite3_progress_handler(db_.handle(), kPeriod, &Watch::tick, this);
  }
  ~Watch() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void begin() {
    seen_waits_ = lock_waits();
    yielded_ = false;
  }
  void arm(std::int64_t budget) {
    hits = 0;
    calls_left_ = std::max<std::int64_t>(budget / kPeriod, 1);
    armed_ = true;
    budget_spent_ = false;
  }
  void disarm() { armed_ = false; }
  bool budget_spent() const { return budget_spent_; }
  bool stopped() const { return stopped_; }
  bool yielded() const { return yielded_; }
  int hits = 0;  // the scan's rows so far

 private:
  static constexpr int kPeriod = 100;
  static constexpr int kMaxYields = 20;
  static int tick(void* self) {
    auto* w = static_cast<Watch*>(self);
    if (w->control_ && w->control_->stopped && w->control_->stopped()) {
      w->stopped_ = true;
      return 1;
    }
    if (w->yields_ < kMaxYields && lock_waits() != w->seen_waits_) {
      ++w->yields_;
      w->yielded_ = true;
      return 1;
    }
    if (!w->armed_ || --w->calls_left_ > 0) return 0;
    w->armed_ = false;
    if (w->hits >= kSearchScanNearlyDone) return 0;
    w->budget_spent_ = true;
    return 1;
  }
  Db& db_;
  const SearchControl* control_;
  std::int64_t calls_left_ = 0;
  bool armed_ = false;
  bool budget_spent_ = false;
  bool stopped_ = false;
  bool yielded_ = false;
  int yields_ = 0;
  std::uint64_t seen_waits_ = 0;
};


// The index's road. Nullopt when its candidates did not come: stopped by the watch, or the
// index failed, in which case it is no longer trusted.
std::optional<SearchAnswer> indexed_search(Db& db, const Query& q, const std::string& service,
                                           IndexRoadWay way = IndexRoadWay::Weighed) {
  std::optional<SearchAnswer> answer;
  RoadReport report;
  const bool sieved = way == IndexRoadWay::Weighed || way == IndexRoadWay::SieveListed ||
                      way == IndexRoadWay::SieveMapped || way == IndexRoadWay::PhraseMapped;
  auto sieve = sieved ? search_index_sieve(db, q.trimmed) : std::nullopt;
  if (sieve && (way != IndexRoadWay::Weighed || sieve->share <= kSieveShare)) {
    answer = walk_threads_with_sieve(db, q, service, *sieve, way, report);
  } else {
    answer = walk_threads_with_pages(db, q, service, sieved ? IndexRoadWay::Weighed : way, report);
  }
  count_index_rows_read(report.read);
  if (answer && *answer && !named_rightly(db, report)) {
    // A candidate the index had no cause to name: its entries are not the turns' texts. The
    // scan answers, and the index is rebuilt.
    drop_search_index_trust(db);
    return std::nullopt;
  }
  if (!answer) {
    int code = sqlite3_errcode(db.handle());
    if (code != SQLITE_INTERRUPT && code != SQLITE_BUSY && code != SQLITE_LOCKED) drop_search_index_trust(db);
  }
  return answer;
}

// The lowest rowid among the turns of these threads.
std::optional<std::int64_t> oldest_turn_of(Db& db, const std::vector<ThreadSearchHit>& hits) {
  auto st = db.prepare("SELECT MIN(rowid) FROM turns WHERE thread_id = ?1");
  if (!st) return std::nullopt;
  std::optional<std::int64_t> oldest;
  for (const auto& hit : hits) {
    (void)sqlite3_reset(st->handle());
    if (!st->bind(1, hit.thread_id) || !st->first_row()) return std::nullopt;
    if (st->column_type(0) == SQLITE_NULL) continue;
    const std::int64_t at = sqlite3_column_int64(st->handle(), 0);
    oldest = oldest ? std::min(*oldest, at) : at;
  }
  return oldest;
}

// Past its budget with `hits` found, whether the scan costs less to go on than the index's road,
// both counted in the scan's own steps. The scan's rest is its pace so far (the newest threads
// come first). The index's road reads the query's candidates down to the oldest turn of the
// threads it will walk: the index's own newest candidates say how dense they are, and the turns
// of the threads found so far how far down those threads reach (a few rows on a store whose
// threads' turns lie together, nearly every rowid on one whose threads are interleaved).
bool scan_goes_on(Db& db, const Query& q, const std::vector<ThreadSearchHit>& hits, std::int64_t budget) {
  if (hits.empty() || hits.size() >= kSearchLimit) return false;
  auto pages = CandidatePages::open(db, q);
  if (!pages) return false;
  auto newest = pages->next(kDensityProbe);
  if (!newest || pages->done() || newest->empty()) return false;
  auto oldest = oldest_turn_of(db, hits);
  if (!oldest) return false;
  const double top = static_cast<double>(newest->front());
  const double density = static_cast<double>(newest->size()) / std::max(top - static_cast<double>(newest->back()) + 1, 1.0);
  const double found = static_cast<double>(hits.size());
  const double reach = std::min(top, std::max(top - static_cast<double>(*oldest), 1.0) * kSearchLimit / found);
  const double index_steps = density * reach * kStepsPerCandidate;
  const double scan_steps = static_cast<double>(budget) * (kSearchLimit - found) / found;
  return scan_steps <= index_steps;
}

// One try of the search on its connection; the watch says whether it stands.
SearchAnswer search_once(Db& db, const Query& q, const std::string& service, Watch& watch,
                                                 std::int64_t scan_budget, SearchRoad& road) {
  road = SearchRoad::Scan;
  // Listed again on each try: writes may have come between two tries.
  q.streams.reset();
  const bool can_serve = index_can_serve(db, q);
  // A stop can land in the look at the index itself.
  if (watch.stopped() || watch.yielded()) return fail(kSearchStopped);
  if (!can_serve) return run_scan(db, q, service);
  watch.arm(scan_budget);
  std::vector<ThreadSearchHit> found;
  auto scanned = run_scan(db, q, service, &watch.hits, &found);
  watch.disarm();
  if (!watch.budget_spent() || watch.stopped() || watch.yielded()) return scanned;
  // The rows it answered stand; it goes on after them when that is the cheaper road.
  if (scan_goes_on(db, q, found, scan_budget)) return run_scan_after(db, q, service, std::move(found));
  // Stopped for the index: SQLite abandons the read statement, the rows it had yielded are
  // dropped, and the connection answers the next statement as before.
  road = SearchRoad::Index;
  if (auto indexed = indexed_search(db, q, service)) return std::move(*indexed);
  if (watch.stopped() || watch.yielded()) return fail(kSearchStopped);
  // The index failed: the scan answers, to its end.
  road = SearchRoad::FullScan;
  return run_scan(db, q, service);
}

}  // namespace

SearchAnswer search_threads(const ReadStore& store, const std::string& query,
                                                    const std::string& service, SearchRoad* road,
                                                    std::int64_t scan_budget, const SearchControl* control) {
  if (road) *road = SearchRoad::Scan;
  auto q = read_query(query);
  if (!q) return std::vector<ThreadSearchHit>{};
  if (control && control->stopped && control->stopped()) return fail(kSearchStopped);
  auto db = store.open();
  if (!db) return db_fail(db.error());
  // Its own waits are not counted as a command's: the search is the one that gives way.
  wait_in_background(*db);
  Watch watch(*db, control);
  while (true) {
    watch.begin();
    SearchRoad taken = SearchRoad::Scan;
    auto answer = search_once(*db, *q, service, watch, scan_budget, taken);
    if (road) *road = taken;
    if (watch.stopped()) return fail(kSearchStopped);
    if (!watch.yielded()) return answer;
    // A command waits for the lock the search held: each waiter wakes within a millisecond and
    // tries it again; the search begins anew once they have had their go.
    for (int round = 0; round < 1000 && lock_waiters_asleep() > 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::yield();
  }
}

SearchAnswer search_threads_by_scan(const std::filesystem::path& db_path, const std::string& query,
                                                            const std::string& service) {
  auto q = read_query(query);
  if (!q) return std::vector<ThreadSearchHit>{};
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  return run_scan(*db, *q, service);
}

std::optional<SearchAnswer> search_threads_by_index(const std::filesystem::path& db_path,
                                                                            const std::string& query,
                                                                            const std::string& service,
                                                                            IndexRoadWay way) {
  auto q = read_query(query);
  if (!q) return std::nullopt;
  auto db = open_store(db_path);
  if (!db) return SearchAnswer(db_fail(db.error()));
  if (!index_can_serve(*db, *q)) return std::nullopt;
  return indexed_search(*db, *q, service, way);
}


}  // namespace orv

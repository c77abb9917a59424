// The index's paged road: the threads are walked newest first, as the scan walks them, and the
// candidates are read newest first a page at a time, only as far as the threads walked need. A
// thread is decided once every candidate among its turns is known: when the pages have passed
// below its oldest turn, or by the matching rule on its turns below the pages' bound. Which of
// the two is weighed by their costs as measured in this search (a candidate of a long phrase
// costs the index several times one of a short word, and a turn costs about as much as a
// candidate) against the candidates the pages would still need, from the density they have
// shown: a store whose threads' turns lie together needs few, one whose every thread is spread
// over all rowids needs nearly all of them. The walk ends at the 40th thread found, so the
// work follows the threads shown rather than the word's frequency.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/rows.hpp"
#include "core/search_roads.hpp"

namespace orv {

namespace {

// A page decides every thread whose turns it passes, a thread's own turns decide that thread
// alone: they are read only when that costs less than a half of what the pages would.
constexpr double kOwnTurnsBias = 2.0;

constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();

// A thread with at least this many turns below the pages, lying together (their stretch of
// rowids at most kTogetherStretch times as many), takes its candidates from its own stretch:
// the index reads them there directly, none is looked up to learn its thread, and its older
// turns are not read twice (a long conversation imported at once).
constexpr std::int64_t kStretchTurns = 4 * kFirstPage;
constexpr std::int64_t kTogetherStretch = 2;

class PagedRoad {
 public:
  PagedRoad(Db& db, const Query& q, IndexRoadWay way, CandidatePages pages, RoadReport& report)
      : db_(db), q_(q), way_(way), pages_(std::move(pages)), report_(report) {}

  std::optional<SearchAnswer> walk(const std::string& service);
  std::uint64_t candidates_read() const { return pages_.read() + stretch_read_; }

 private:
  DbStatus prepare(const std::string& service);
  DbStatus read_page(std::int64_t size);
  bool own_turns_cheaper(std::int64_t left, double needed, std::int64_t next_page, std::int64_t bound) const;
  bool finish_pages() const;
  DbStatus list_own_turns(const std::string& id, std::vector<std::int64_t>& turns);
  DbResult<std::int64_t> pages_for(const std::string& id, std::int64_t& left);
  DbStatus read_stretch(const std::string& id, const std::vector<std::int64_t>& turns, std::int64_t oldest,
                        std::int64_t bound);
  DbResult<std::vector<std::int64_t>> decide(const std::string& id);
  DbResult<bool> take_thread(const Stmt& row, std::vector<ThreadSearchHit>& hits);

  double per_candidate() const {
    return static_cast<double>(paged_ns_) / static_cast<double>(std::max<std::int64_t>(paged_, 1));
  }
  // The candidates below `bound` by the density the pages have shown.
  double candidates_below(std::int64_t from, std::int64_t bound) const {
    return static_cast<double>(paged_) * static_cast<double>(from - bound) /
           static_cast<double>(std::max<std::int64_t>(top_ - from + 1, 1));
  }

  Db& db_;
  const Query& q_;
  IndexRoadWay way_;
  CandidatePages pages_;
  RoadReport& report_;
  std::optional<Stmt> threads_, owners_, own_turns_, matching_, snippet_;
  std::unordered_map<std::string, std::vector<std::int64_t>> known_;
  // Candidates paged and the time they took; turns read by the matching rule and theirs.
  std::int64_t paged_ = 0, paged_ns_ = 0, read_directly_ = 0, direct_ns_ = 0;
  std::int64_t top_ = 0, last_page_ = kFirstPage / 2;
  // Threads whose turns were listed and the time that took.
  std::int64_t listed_ = 0, listed_ns_ = 0;
  std::size_t threads_walked_ = 0, threads_found_ = 0;
  std::uint64_t stretch_read_ = 0;
  // The candidates read from decided threads' own stretches: the pages need not look them up.
  std::unordered_set<std::int64_t> stretched_;
  bool index_failed_ = false;
};

DbStatus PagedRoad::prepare(const std::string& service) {
  auto threads = db_.prepare(kThreadsNewestFirst);
  auto owners = db_.prepare("SELECT rowid, thread_id FROM turns WHERE rowid IN (SELECT value FROM json_each(?1))");
  auto own_turns = db_.prepare("SELECT rowid FROM turns WHERE thread_id = ?1");
  // The unary plus keeps the thread's index on: the rowid terms only filter its turns, and the
  // index gives them newest first, the snippet's turn first.
  auto matching = db_.prepare(
      "SELECT rowid FROM turns WHERE thread_id = ?2 AND (+rowid < ?3 OR +rowid IN (SELECT value FROM json_each(?4))) "
      "AND turn_text(content_raw_json) LIKE ?1 ESCAPE '\\' ORDER BY created_at DESC, id DESC");
  auto snippet = db_.prepare(kTurnSnippet);
  for (auto* st : {&threads, &owners, &own_turns, &matching, &snippet}) {
    if (!*st) return st->error();
  }
  threads_.emplace(std::move(*threads));
  owners_.emplace(std::move(*owners));
  own_turns_.emplace(std::move(*own_turns));
  matching_.emplace(std::move(*matching));
  snippet_.emplace(std::move(*snippet));
  return threads_->bind_all(q_.pattern, service);
}

DbStatus PagedRoad::read_page(std::int64_t size) {
  const std::int64_t began = now_ns();
  auto rows = pages_.next(size);
  if (!rows) {
    index_failed_ = true;
    return sqlite_error(db_.handle(), sqlite3_errcode(db_.handle()));
  }
  last_page_ = size;
  if (paged_ == 0 && !rows->empty()) top_ = rows->front();
  paged_ += static_cast<std::int64_t>(rows->size());
  if (!stretched_.empty()) {
    rows->erase(std::remove_if(rows->begin(), rows->end(), [&](std::int64_t t) { return stretched_.count(t) > 0; }),
                rows->end());
  }
  if (rows->empty()) {
    paged_ns_ += now_ns() - began;
    return db_ok();
  }
  count_index_rows_mapped(rows->size());
  (void)sqlite3_reset(owners_->handle());
  if (auto b = owners_->bind(1, json_ids(*rows)); !b) return b.error();
  auto mapped = each_row(*owners_, [&](const Stmt& row) -> DbResult<bool> {
    auto turn = row.int64(0);
    auto thread = row.text(1);
    if (!turn) return turn.error();
    if (!thread) return thread.error();
    known_[*thread].push_back(*turn);
    return true;
  });
  paged_ns_ += now_ns() - began;
  return mapped;
}

// Whether reading `left` turns by the matching rule costs less than the pages that would pass
// below them, `needed` candidates by the density so far (at least the next page); and whether
// reading as many for each thread the walk still has to take, by the share of threads found so
// far, costs less than the pages that are left, so that a word in few threads does not read
// nearly every thread's turns.
bool PagedRoad::own_turns_cheaper(std::int64_t left, double needed, std::int64_t next_page, std::int64_t bound) const {
  if (way_ != IndexRoadWay::Weighed) return way_ == IndexRoadWay::OwnTurns;
  const double per_turn = read_directly_ > 0 ? static_cast<double>(direct_ns_) / static_cast<double>(read_directly_)
                                             : per_candidate();
  const double own = static_cast<double>(left) * per_turn * kOwnTurnsBias;
  if (own >= std::max(needed, static_cast<double>(next_page)) * per_candidate()) return false;
  const double pages_left = candidates_below(bound, 0) * per_candidate();
  return own * threads_left_to_walk(threads_walked_, threads_found_) < pages_left;
}

// Whether reading every candidate left, by the density so far, costs less than listing the
// turns of each thread the walk still has to take: then no thread needs its turns listed.
bool PagedRoad::finish_pages() const {
  if (way_ != IndexRoadWay::Weighed || paged_ == 0 || listed_ == 0) return false;
  const double left = candidates_below(pages_.bound(), 0);
  return left * per_candidate() < threads_left_to_walk(threads_walked_, threads_found_) *
                                      static_cast<double>(listed_ns_) / static_cast<double>(listed_);
}

DbStatus PagedRoad::list_own_turns(const std::string& id, std::vector<std::int64_t>& turns) {
  const std::int64_t began = now_ns();
  (void)sqlite3_reset(own_turns_->handle());
  if (auto b = own_turns_->bind(1, id); !b) return b.error();
  auto all = ids_of(*own_turns_);
  if (!all) return all.error();
  turns = std::move(*all);
  ++listed_;
  listed_ns_ += now_ns() - began;
  return db_ok();
}

// Pages on until every candidate among the thread's turns is known, or until its own turns
// below the pages' bound cost less to read: answers that bound (kNoBound when the pages decide),
// with `left`, the thread's turns below it.
DbResult<std::int64_t> PagedRoad::pages_for(const std::string& id, std::int64_t& left) {
  std::optional<std::vector<std::int64_t>> turns;
  while (!pages_.done()) {
    if (!turns) {
      turns.emplace();
      if (auto r = list_own_turns(id, *turns); !r) return r.error();
    }
    const std::int64_t bound = pages_.bound();
    std::int64_t oldest = bound, newest = kNoBound;
    left = 0;
    for (std::int64_t t : *turns) {
      if (t < bound) {
        ++left;
        oldest = std::min(oldest, t);
        newest = std::max(newest, t);
      }
    }
    if (left == 0) break;
    if (way_ == IndexRoadWay::Weighed && left >= kStretchTurns && newest - oldest < kTogetherStretch * left) {
      if (auto r = read_stretch(id, *turns, oldest, newest + 1); !r) return r.error();
      return kNoBound;
    }
    // Nothing is known of the costs before the first page.
    std::int64_t next_page = kFirstPage;
    if (paged_ > 0) {
      const double needed = candidates_below(bound, oldest);
      next_page = std::clamp(static_cast<std::int64_t>(needed * 2), kFirstPage, last_page_ * 2);
      if (own_turns_cheaper(left, needed, next_page, bound)) return bound;
    }
    if (auto r = read_page(next_page); !r) return r.error();
  }
  return kNoBound;
}

// The thread's candidates below the pages' bound, from its own stretch of rowids: with those the
// pages gave above it, every candidate among its turns.
DbStatus PagedRoad::read_stretch(const std::string& id, const std::vector<std::int64_t>& turns, std::int64_t oldest,
                                 std::int64_t bound) {
  auto stretch = CandidatePages::open(db_, q_);
  if (!stretch) {
    index_failed_ = true;
    return sqlite_error(db_.handle(), sqlite3_errcode(db_.handle()));
  }
  stretch->limit_to(oldest, bound);
  auto rows = stretch->rest();
  stretch_read_ += stretch->read();
  if (!rows) {
    index_failed_ = true;
    return sqlite_error(db_.handle(), sqlite3_errcode(db_.handle()));
  }
  std::vector<std::int64_t> own(turns);
  std::sort(own.begin(), own.end());
  auto& known = known_[id];
  for (std::int64_t t : *rows) {
    if (!std::binary_search(own.begin(), own.end(), t)) continue;
    known.push_back(t);
    stretched_.insert(t);
  }
  return db_ok();
}

// One thread's matching turns, newest first.
DbResult<std::vector<std::int64_t>> PagedRoad::decide(const std::string& id) {
  if (!pages_.done() && finish_pages()) {
    while (!pages_.done()) {
      if (auto r = read_page(std::max<std::int64_t>(last_page_ * 2, 4096)); !r) return r.error();
    }
  }
  std::int64_t left = 0;
  auto below = pages_for(id, left);
  if (!below) return below.error();
  auto it = known_.find(id);
  // No candidate among its turns: nothing to read.
  if (*below == kNoBound && (it == known_.end() || it->second.empty())) return std::vector<std::int64_t>{};
  const std::int64_t began = now_ns();
  (void)sqlite3_reset(matching_->handle());
  if (auto b = matching_->bind_all(q_.pattern, id, *below,
                                   json_ids(it == known_.end() ? std::vector<std::int64_t>{} : it->second));
      !b) {
    return b.error();
  }
  auto matched = ids_of(*matching_);
  if (!matched) return matched.error();
  if (it != known_.end()) {
    // Sorted once: a long thread has thousands of candidates and as many matches.
    std::vector<std::int64_t> held(*matched);
    std::sort(held.begin(), held.end());
    for (std::int64_t t : it->second) {
      if (!std::binary_search(held.begin(), held.end(), t)) report_.turn_down(q_.trimmed, t);
    }
  }
  if (*below != kNoBound) {
    read_directly_ += left;
    direct_ns_ += now_ns() - began;
  }
  return matched;
}

DbResult<bool> PagedRoad::take_thread(const Stmt& row, std::vector<ThreadSearchHit>& hits) {
  ThreadSearchHit hit;
  auto titled = walked_thread(row, hit);
  if (!titled) return titled.error();
  auto matched = decide(hit.thread_id);
  if (!matched) return matched.error();
  ++threads_walked_;
  if (matched->empty() && !*titled) return true;
  ++threads_found_;
  hit.match_count = static_cast<std::int64_t>(matched->size());
  if (!matched->empty()) {
    if (auto r = add_snippet(*snippet_, q_.key, matched->front(), hit); !r) return r.error();
  }
  hits.push_back(std::move(hit));
  return hits.size() < kSearchLimit;
}

std::optional<SearchAnswer> PagedRoad::walk(const std::string& service) {
  if (auto r = prepare(service); !r) return SearchAnswer(db_fail(r.error()));
  return walk_threads(*threads_, index_failed_,
                      [this](const Stmt& row, std::vector<ThreadSearchHit>& hits) { return take_thread(row, hits); });
}

}  // namespace

std::optional<SearchAnswer> walk_threads_with_pages(Db& db, const Query& q, const std::string& service,
                                                    IndexRoadWay way, RoadReport& report) {
  auto pages = CandidatePages::open(db, q);
  if (!pages) return std::nullopt;
  PagedRoad road(db, q, way, std::move(*pages), report);
  auto answer = road.walk(service);
  report.read = road.candidates_read();
  return answer;
}

}  // namespace orv

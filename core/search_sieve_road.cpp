// The sieve's road: the turns holding the query's rarest piece, read whole at once (cheap: the
// piece's list alone, none of the positions a phrase needs), and the threads walked newest first
// as the scan walks them. A thread's candidates are found either by listing its own turns (from
// the thread's index, no row read) and keeping those in the sieve, or, once that would cost more
// than reading every candidate's row, from a map of every candidate to its thread that also holds
// the matching rule's answer for it, so no turn is read twice. Only candidates meet the rule: a
// turn that holds the query holds each of its pieces.
#include <algorithm>
#include <unordered_map>

#include "core/rows.hpp"
#include "core/search_index.hpp"
#include "core/search_roads.hpp"

namespace orv {

namespace {

// Listing a thread's turns reads a few pages of the thread's index; mapping a candidate to its
// thread reads its row: about a quarter as much.
constexpr std::size_t kMappedPerListed = 4;

class SieveRoad {
 public:
  SieveRoad(Db& db, const Query& q, IndexRoadWay way, RoadReport& report)
      : db_(db), q_(q), way_(way), report_(report) {}

  // False when the index failed to give the sieve's turns.
  bool read_sieve(const SearchIndexSieve& sieve);
  std::optional<SearchAnswer> walk(const std::string& service);
  std::uint64_t candidates_read() const { return read_; }

 private:
  DbStatus prepare(const std::string& service);
  DbStatus map_all();
  std::optional<DbStatus> take_phrase();
  std::optional<DbStatus> map_cheaper_set();
  double per_mapped() const;
  bool mapping_cheaper() const;
  DbStatus thread_candidates(const std::string& id, std::vector<std::int64_t>& matched,
                             std::vector<std::int64_t>& unknown);
  DbResult<std::optional<std::int64_t>> apply_rule(const std::vector<std::int64_t>& unknown,
                                                   std::vector<std::int64_t>& matched);
  DbResult<bool> take_thread(const Stmt& row, std::vector<ThreadSearchHit>& hits);

  // Each mapped candidate's thread and the rule's answer: 1 holds the query, 0 not, -1 not known.
  struct Mapped {
    std::int64_t turn;
    int holds;
  };

  Db& db_;
  const Query& q_;
  IndexRoadWay way_;
  RoadReport& report_;
  std::vector<std::int64_t> sieved_;
  // What the index says every turn of sieved_ holds: the sieve's piece, or the query once the
  // phrase's candidates took their place.
  std::string sieved_hold_;
  std::optional<Stmt> threads_, own_turns_, newest_, mapping_, matching_, snippet_;
  std::unordered_map<std::string, std::vector<Mapped>> known_;
  bool mapped_ = false, index_failed_ = false;
  // Threads listed and the time that took, with the rule's reads of their sieved turns; those
  // turns and the time the rule took on them.
  std::int64_t listed_ = 0, listed_ns_ = 0, ruled_ = 0, ruled_ns_ = 0;
  std::size_t threads_walked_ = 0, threads_found_ = 0;
  std::uint64_t read_ = 0;
};

bool SieveRoad::read_sieve(const SearchIndexSieve& sieve) {
  auto read = db_.prepare(sieve.candidates.sql);
  if (!read) return false;
  for (std::size_t i = 0; i < sieve.candidates.params.size(); ++i) {
    if (!read->bind(static_cast<int>(i) + 1, sieve.candidates.params[i])) return false;
  }
  auto rows = ids_of(*read);
  if (!rows) return false;
  sieved_ = std::move(*rows);
  sieved_hold_ = sieve.piece;
  std::sort(sieved_.begin(), sieved_.end());
  read_ += sieved_.size();
  return true;
}

DbStatus SieveRoad::prepare(const std::string& service) {
  auto threads = db_.prepare(kThreadsNewestFirst);
  // Newest first, as the snippet's turn is chosen.
  auto own_turns = db_.prepare("SELECT rowid FROM turns WHERE thread_id = ?1 ORDER BY created_at DESC, id DESC");
  // The newest of a thread's turns that hold the query, from the thread's index alone (the unary
  // plus keeps it on).
  auto newest = db_.prepare(
      "SELECT rowid FROM turns WHERE thread_id = ?1 AND +rowid IN (SELECT value FROM json_each(?2)) "
      "ORDER BY created_at DESC, id DESC LIMIT 1");
  // A text that is not JSON is left to the rule itself, which answers its error as the scan does
  // (and only if the walk reaches its thread).
  auto mapping = db_.prepare(
      "SELECT rowid, thread_id, CASE WHEN json_valid(content_raw_json) "
      "THEN turn_text(content_raw_json) LIKE ?1 ESCAPE '\\' END "
      "FROM turns WHERE rowid IN (SELECT value FROM json_each(?2))");
  auto matching = db_.prepare(
      "SELECT rowid FROM turns WHERE rowid IN (SELECT value FROM json_each(?2)) "
      "AND turn_text(content_raw_json) LIKE ?1 ESCAPE '\\'");
  auto snippet = db_.prepare(kTurnSnippet);
  for (auto* st : {&threads, &own_turns, &newest, &mapping, &matching, &snippet}) {
    if (!*st) return st->error();
  }
  threads_.emplace(std::move(*threads));
  own_turns_.emplace(std::move(*own_turns));
  newest_.emplace(std::move(*newest));
  mapping_.emplace(std::move(*mapping));
  matching_.emplace(std::move(*matching));
  snippet_.emplace(std::move(*snippet));
  return threads_->bind_all(q_.pattern, service);
}

DbStatus SieveRoad::map_all() {
  mapped_ = true;
  count_index_rows_mapped(sieved_.size());
  if (auto b = mapping_->bind_all(q_.pattern, json_ids(sieved_)); !b) return b.error();
  return each_row(*mapping_, [&](const Stmt& row) -> DbResult<bool> {
    auto turn = row.int64(0);
    auto thread = row.text(1);
    auto holds = row.opt_int64(2);
    if (!turn) return turn.error();
    if (!thread) return thread.error();
    if (!holds) return holds.error();
    known_[*thread].push_back({*turn, *holds ? (**holds != 0 ? 1 : 0) : -1});
    return true;
  });
}

// The phrase's own candidates, read whole, in place of the sieve's: nullopt when the index failed.
std::optional<DbStatus> SieveRoad::take_phrase() {
  auto pages = CandidatePages::open(db_, q_);
  if (!pages) return std::nullopt;
  auto all = pages->rest();
  read_ += pages->read();
  if (!all) return std::nullopt;
  sieved_ = std::move(*all);
  sieved_hold_ = q_.trimmed;
  return db_ok();
}

// What mapping a candidate costs: about what the rule's read of one costs (its row and text),
// and never more than a quarter of a listing. The rule runs on a thread's one or two sieved
// turns at a time, so its time per turn is mostly the statement's own; the map reads all of its
// candidates in one statement.
double SieveRoad::per_mapped() const {
  const double by_listing =
      static_cast<double>(listed_ns_) / static_cast<double>(std::max<std::int64_t>(listed_, 1) * kMappedPerListed);
  if (ruled_ > 0) return std::min(by_listing, static_cast<double>(ruled_ns_) / static_cast<double>(ruled_));
  return by_listing;
}

// Mapping is chosen: the sieve's turns, or the phrase's candidates when its newest page, timed,
// says that reading them all and mapping them costs less (a piece of a common word sieves many
// more turns than the phrase holds).
std::optional<DbStatus> SieveRoad::map_cheaper_set() {
  if (way_ == IndexRoadWay::Weighed && listed_ > 0) {
    auto pages = CandidatePages::open(db_, q_);
    if (!pages) return std::nullopt;
    const std::int64_t began = now_ns();
    auto first = pages->next(kFirstPage);
    read_ += pages->read();
    if (!first) return std::nullopt;
    const double page_ns = static_cast<double>(now_ns() - began);
    const double top = first->empty() ? 0 : static_cast<double>(first->front());
    const double span = pages->done() || first->empty() ? 1 : top - static_cast<double>(first->back()) + 1;
    const double phrase = pages->done() ? static_cast<double>(first->size())
                                        : static_cast<double>(first->size()) * top / std::max(span, 1.0);
    const double mapped_ns = per_mapped();
    const double by_phrase = page_ns * phrase / static_cast<double>(kFirstPage) + phrase * mapped_ns;
    if (by_phrase < static_cast<double>(sieved_.size()) * mapped_ns) {
      if (auto taken = take_phrase(); !taken || !*taken) return taken;
    }
  }
  return map_all();
}

// Listing the threads the walk still has to take, by the share found so far, against mapping
// every candidate, by the costs timed so far (before any, a listing costs as much as mapping
// kMappedPerListed candidates).
bool SieveRoad::mapping_cheaper() const {
  const double threads_left = threads_left_to_walk(threads_walked_, threads_found_);
  if (listed_ == 0) return static_cast<double>(sieved_.size()) < static_cast<double>(kMappedPerListed) * threads_left;
  return static_cast<double>(sieved_.size()) * per_mapped() <
         threads_left * static_cast<double>(listed_ns_ + ruled_ns_) / static_cast<double>(listed_);
}

// The thread's candidates: those the map knows to hold the query, and those still to be ruled.
DbStatus SieveRoad::thread_candidates(const std::string& id, std::vector<std::int64_t>& matched,
                                      std::vector<std::int64_t>& unknown) {
  if (mapped_) {
    if (auto it = known_.find(id); it != known_.end()) {
      for (const auto& m : it->second) {
        if (m.holds > 0) matched.push_back(m.turn);
        if (m.holds < 0) unknown.push_back(m.turn);
        if (m.holds == 0) report_.turn_down(sieved_hold_, m.turn);
      }
    }
    return db_ok();
  }
  const std::int64_t began = now_ns();
  (void)sqlite3_reset(own_turns_->handle());
  if (auto b = own_turns_->bind(1, id); !b) return b.error();
  auto turns = ids_of(*own_turns_);
  if (!turns) return turns.error();
  ++listed_;
  listed_ns_ += now_ns() - began;
  for (std::int64_t t : *turns) {
    if (std::binary_search(sieved_.begin(), sieved_.end(), t)) unknown.push_back(t);
  }
  return db_ok();
}

// The rule on the turns still unknown, added to `matched`; answers the snippet's turn when the
// listing's order gives it (the first to hold the query).
DbResult<std::optional<std::int64_t>> SieveRoad::apply_rule(const std::vector<std::int64_t>& unknown,
                                                            std::vector<std::int64_t>& matched) {
  std::optional<std::int64_t> newest_turn;
  if (unknown.empty()) return newest_turn;
  const std::int64_t began = now_ns();
  (void)sqlite3_reset(matching_->handle());
  if (auto b = matching_->bind_all(q_.pattern, json_ids(unknown)); !b) return b.error();
  auto held = ids_of(*matching_);
  if (!held) return held.error();
  // Sorted once: a long thread has thousands of candidates and as many matches.
  std::vector<std::int64_t> sorted(*held);
  std::sort(sorted.begin(), sorted.end());
  auto holds = [&](std::int64_t t) { return std::binary_search(sorted.begin(), sorted.end(), t); };
  for (std::int64_t t : unknown) {
    if (!holds(t)) report_.turn_down(sieved_hold_, t);
  }
  if (!mapped_) {
    ruled_ += static_cast<std::int64_t>(unknown.size());
    ruled_ns_ += now_ns() - began;
    for (std::int64_t t : unknown) {
      if (holds(t)) {
        newest_turn = t;
        break;
      }
    }
  }
  matched.insert(matched.end(), held->begin(), held->end());
  return newest_turn;
}

DbResult<bool> SieveRoad::take_thread(const Stmt& row, std::vector<ThreadSearchHit>& hits) {
  ThreadSearchHit hit;
  auto titled = walked_thread(row, hit);
  if (!titled) return titled.error();
  if (!mapped_ && way_ == IndexRoadWay::Weighed && mapping_cheaper()) {
    auto r = map_cheaper_set();
    if (!r) {
      index_failed_ = true;
      return sqlite_error(db_.handle(), sqlite3_errcode(db_.handle()));
    }
    if (!*r) return r->error();
  }
  std::vector<std::int64_t> matched, unknown;
  if (auto r = thread_candidates(hit.thread_id, matched, unknown); !r) return r.error();
  auto newest_turn = apply_rule(unknown, matched);
  if (!newest_turn) return newest_turn.error();
  ++threads_walked_;
  if (matched.empty() && !*titled) return true;
  ++threads_found_;
  hit.match_count = static_cast<std::int64_t>(matched.size());
  if (!matched.empty()) {
    if (!*newest_turn) {
      (void)sqlite3_reset(newest_->handle());
      if (auto b = newest_->bind_all(hit.thread_id, json_ids(matched)); !b) return b.error();
      auto first = ids_of(*newest_);
      if (!first) return first.error();
      if (first->empty()) return other_db_error("a turn that holds the query left its thread");
      *newest_turn = first->front();
    }
    if (auto r = add_snippet(*snippet_, q_.key, **newest_turn, hit); !r) return r.error();
  }
  hits.push_back(std::move(hit));
  return hits.size() < kSearchLimit;
}

std::optional<SearchAnswer> SieveRoad::walk(const std::string& service) {
  if (auto r = prepare(service); !r) return SearchAnswer(db_fail(r.error()));
  if (way_ == IndexRoadWay::SieveMapped || way_ == IndexRoadWay::PhraseMapped) {
    if (way_ == IndexRoadWay::PhraseMapped) {
      auto taken = take_phrase();
      if (!taken) return std::nullopt;
      if (!*taken) return SearchAnswer(db_fail(taken->error()));
    }
    if (auto r = map_all(); !r) return SearchAnswer(db_fail(r.error()));
  }
  return walk_threads(*threads_, index_failed_,
                      [this](const Stmt& row, std::vector<ThreadSearchHit>& hits) { return take_thread(row, hits); });
}

}  // namespace

std::optional<SearchAnswer> walk_threads_with_sieve(Db& db, const Query& q, const std::string& service,
                                                    const SearchIndexSieve& sieve, IndexRoadWay way,
                                                    RoadReport& report) {
  SieveRoad road(db, q, way, report);
  std::optional<SearchAnswer> answer;
  if (road.read_sieve(sieve)) answer = road.walk(service);
  report.read = road.candidates_read();
  return answer;
}

}  // namespace orv

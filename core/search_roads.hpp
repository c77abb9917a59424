#pragma once
// What the search's roads share: the query as each reads it, the scan's statement, the walk of
// the service's threads newest first, the snippet of a turn, and the index's candidates paged
// newest first. Only the search's own files include this.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "core/rows.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/sqlite.hpp"

namespace orv {

using SearchAnswer = Result<std::vector<ThreadSearchHit>>;

// A query as the roads read it: trimmed, as a LIKE pattern, and lower-cased for the snippet.
struct Query {
  std::string trimmed;
  std::string pattern;
  std::string key;
  // The index's statements for its candidates, once a try of the search has asked for them: a
  // query under three characters lists the index's pieces that begin with it, and that listing
  // reads each piece's whole list (tens of milliseconds at a million turns). Each try asks anew.
  mutable std::optional<std::vector<SearchIndexCandidates>> streams;
};

// Nullopt for a query under two bytes once trimmed: it finds nothing.
std::optional<Query> read_query(const std::string& query);

// The scan statement; `rows`, when given, counts the rows as they come, and `partial` gets the
// rows it had answered when it fails (stopped by its watch).
SearchAnswer run_scan(Db& db, const Query& q, const std::string& service, int* rows = nullptr,
                      std::vector<ThreadSearchHit>* partial = nullptr);
// The scan's rows after those it answered before it was stopped, with them: the same rows as
// the scan to its end, none read twice.
SearchAnswer run_scan_after(Db& db, const Query& q, const std::string& service, std::vector<ThreadSearchHit> hits);

// The rows a search answers, as the scan's LIMIT.
inline constexpr std::size_t kSearchLimit = 40;
// The first page of candidates a road reads before it has timed any.
inline constexpr std::int64_t kFirstPage = 64;

// The service's threads as the scan walks them, newest first, each with whether its title holds
// the query (?1 the pattern, ?2 the service).
extern const char* const kThreadsNewestFirst;
// One turn's snippet as the scan makes it (?1 the position key, ?2 the turn).
extern const char* const kTurnSnippet;

// A row of kThreadsNewestFirst into the hit; answers whether the title holds the query.
DbResult<bool> walked_thread(const Stmt& row, ThreadSearchHit& hit);
DbStatus add_snippet(Stmt& snippet, const std::string& key, std::int64_t turn, ThreadSearchHit& hit);

// Walks kThreadsNewestFirst to its end or the 40th hit, `take` answering for each row whether
// to go on; nullopt when the walk failed because the index did (`index_failed`).
template <class Take>
std::optional<SearchAnswer> walk_threads(Stmt& threads, const bool& index_failed, Take take) {
  std::vector<ThreadSearchHit> hits;
  auto walked = each_row(threads, [&](const Stmt& row) { return take(row, hits); });
  if (!walked) {
    if (index_failed) return std::nullopt;
    return SearchAnswer(db_fail(walked.error()));
  }
  return SearchAnswer(std::move(hits));
}

// Column 0 of every row.
DbResult<std::vector<std::int64_t>> ids_of(Stmt& st);
// Rowids as a JSON array, for json_each.
std::string json_ids(const std::vector<std::int64_t>& ids);
std::int64_t now_ns();

// Threads still to walk until the 40th is found, by the share found so far.
double threads_left_to_walk(std::size_t walked, std::size_t found);

// Adds one search's candidate reads to the process's count, once, as the search ends (the
// roads count their own as they go).
void count_index_rows_read(std::uint64_t rows);
// Adds candidates looked up in the turns to learn their thread.
void count_index_rows_mapped(std::uint64_t rows);

// The index's candidates for a query, newest (highest rowid) first, a page at a time.
class CandidatePages {
 public:
  static std::optional<CandidatePages> open(Db& db, const Query& q);
  // Only the candidates in [floor, bound): a thread's own stretch of rowids.
  void limit_to(std::int64_t floor, std::int64_t bound) {
    floor_ = floor;
    bound_ = bound;
  }
  // Every candidate at or above this rowid has been read; none is left once done.
  std::int64_t bound() const { return bound_; }
  bool done() const { return done_; }
  // Candidates read so far.
  std::uint64_t read() const { return read_; }
  // The next `limit` candidates below the bound, highest first; nullopt when the index failed.
  std::optional<std::vector<std::int64_t>> next(std::int64_t limit);
  // Every candidate left; nullopt when the index failed.
  std::optional<std::vector<std::int64_t>> rest();

 private:
  std::vector<std::pair<Stmt, int>> streams_;
  std::int64_t bound_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t floor_ = std::numeric_limits<std::int64_t>::min();
  bool done_ = false;
  std::uint64_t read_ = 0;
};

// What a road of the index tells of its candidates once it has answered: how many it read, and
// those the matching rule turned down, each group with what the index says its turns hold (the
// query, or the sieve's piece), to be checked against the turns themselves.
struct RoadReport {
  struct TurnedDown {
    std::string holds;
    std::vector<std::int64_t> turns;
  };
  std::uint64_t read = 0;
  std::vector<TurnedDown> turned_down;
  void turn_down(const std::string& holds, std::int64_t turn) {
    if (turned_down.empty() || turned_down.back().holds != holds) turned_down.push_back({holds, {}});
    turned_down.back().turns.push_back(turn);
  }
};

// The two roads of the index; nullopt when the index failed to answer.
std::optional<SearchAnswer> walk_threads_with_pages(Db& db, const Query& q, const std::string& service,
                                                    IndexRoadWay way, RoadReport& report);
struct SearchIndexSieve;
std::optional<SearchAnswer> walk_threads_with_sieve(Db& db, const Query& q, const std::string& service,
                                                    const SearchIndexSieve& sieve, IndexRoadWay way,
                                                    RoadReport& report);

}  // namespace orv

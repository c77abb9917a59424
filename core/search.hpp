#pragma once
// The cross-thread search over titles and stored turn texts, and the import decisions
// recorded for a thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace orv {

// The one statement search_threads runs: ?1 the escaped LIKE pattern, ?2 the service, ?3 the
// lower-case query for the snippet position.
extern const char* const kSearchThreadsSql;
// SQLite virtual-machine steps the scan takes before search_threads turns to the index.
// A count, never a clock, so the road does not depend on the machine. A common word's scan
// ends inside it or has found a good part of its 40 threads by then (the newest come first):
// over 10,000 threads it takes 6,800 steps in all at 100k turns, 13,200 at 300k, 34,000 at 1M. A
// rare word pays this much scan (20 to 30 ms over 1M turns) before the index answers it.
inline constexpr std::int64_t kSearchScanBudget = 10000;
// A scan past its budget that has found this many of its 40 threads goes on without asking the
// index: what is left costs it about three times what it took, and a word found that soon is in
// so many turns that reading all of the index's candidates would cost more.
inline constexpr int kSearchScanNearlyDone = 10;

// Which road an answer took.
enum class SearchRoad {
  Scan,      // the scan alone: it ended inside its budget or was nearly done by then, or past
             // it its pace said the rest costs less than the index's candidates (it went on
             // after the rows it had answered), or the index is not built or not checked at this
             // start (then with no budget)
  Index,     // the scan ran past its budget and was stopped; the index's candidates answered
  FullScan,  // past the budget the index failed (damaged, or a candidate it named does not hold
             // what the index says): the scan went on to its end
};

// The answer of a search a caller stopped; nothing else was answered for it.
inline constexpr const char* kSearchStopped = "search stopped: a newer search took its place";

// How a caller stops a search no one waits for any more: `stopped` is asked from the search's
// own thread as its statements step, and once it answers true the search lets go of the store
// and answers kSearchStopped.
struct SearchControl {
  std::function<bool()> stopped;
};

// At most 40 threads of the service whose title or a turn text contains the query (ASCII
// letters in any case), newest first. Queries under two bytes after trimming find nothing.
// The scan runs first; once it has taken `scan_budget` steps, short of kSearchScanNearlyDone
// threads, the road that costs less on this store answers: the scan goes on after the rows it
// has answered when its pace says its rest costs fewer steps than the index's candidates (how
// dense the index's newest are, how far down the threads found reach); otherwise, and always
// when it has found none, it is stopped and the full-text index's candidates answer. Every road answers the scan's rows. A command waiting for the lock
// goes first: the search lets go and begins again.
Result<std::vector<ThreadSearchHit>> search_threads(const ReadStore& store, const std::string& query,
                                                    const std::string& service, SearchRoad* road = nullptr,
                                                    std::int64_t scan_budget = kSearchScanBudget,
                                                    const SearchControl* control = nullptr);

// How the index's road decides a thread whose turns reach below the candidates read so far:
// by weighing the two ways (search_threads), or always one of them (for comparing them).
enum class IndexRoadWay {
  Weighed,   // whichever the costs measured so far say is cheaper
  Pages,     // read more of the index's candidates until they pass below the thread's turns
  OwnTurns,  // read the thread's own older turns by the matching rule
  // A query of more than three characters whose rarest piece is in few turns is sieved by that
  // piece instead (Weighed when the piece is rare enough): a thread's candidates are found by
  // listing its own turns, or from every candidate mapped to its thread, the sieve's or the
  // phrase's (whichever costs less).
  SieveListed,
  SieveMapped,
  PhraseMapped,
};

// The two roads search_threads takes, for comparing them: the scan alone, and the index alone
// (nullopt when the index cannot serve: not built, not checked at this start, damaged).
Result<std::vector<ThreadSearchHit>> search_threads_by_scan(const std::filesystem::path& db_path, const std::string& query,
                                                            const std::string& service);
std::optional<Result<std::vector<ThreadSearchHit>>> search_threads_by_index(
    const std::filesystem::path& db_path, const std::string& query, const std::string& service,
    IndexRoadWay way = IndexRoadWay::Weighed);

// Candidate rowids the index's road has read from the index in this process (tests, benches).
std::uint64_t search_index_rows_read();
// Of those, the candidates looked up in the turns to learn their thread (tests, benches).
std::uint64_t search_index_rows_mapped();

// The 20 newest sync audits of the thread, newest first.
Result<std::vector<SyncAuditRecord>> list_sync_audits(const ReadStore& store, const std::string& thread_id);

// The full Unicode lower-case mapping of a UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace orv

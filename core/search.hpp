#pragma once
// The cross-thread search over titles and stored turn texts, and the import decisions
// recorded for a thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"

namespace orv {

// The one statement search_threads runs: ?1 the escaped LIKE pattern, ?2 the service, ?3 the
// lower-case query for the snippet position.
extern const char* const kSearchThreadsSql;
// The same search over the full-text index's candidates: ?4 a JSON array of turn rowids.
extern const char* const kIndexedSearchSql;
// The most candidates the index road takes when asked alone (search_threads_by_index).
inline constexpr std::int64_t kSearchCandidateLimit = 5000;
// Above this many candidates search_threads takes the scan: a word that common is in most
// threads, so the scan finds its 40 newest within a few dozen of them, while counting the
// candidates further costs more the more common the word is.
inline constexpr std::int64_t kSearchIndexedCandidates = 1000;
// SQLite virtual-machine steps the scan takes before search_threads asks the index beside it.
// A count, never a clock, so the road does not depend on the machine. A common word's scan
// ends inside it or has found a good part of its 40 threads by then (the newest come first):
// over 10,000 threads it takes 6,800 steps in all at 100k turns, 13,200 at 300k, 34,000 at 1M. A
// rare word pays this much scan (20 to 30 ms over 1M turns) before the index answers it.
inline constexpr std::int64_t kSearchScanBudget = 10000;
// A scan past its budget that has found this many of its 40 threads goes on without asking the
// index: what is left costs it about three times what it took, and a word found that soon is
// mostly in too many turns for the index to serve.
inline constexpr int kSearchScanNearlyDone = 10;

// Which road an answer took.
enum class SearchRoad {
  Scan,      // the scan alone, the index not asked: the scan ended inside its budget or was nearly
             // done by then, or the index cannot serve the query at all (then with no budget)
  Index,     // the scan ran past its budget and was stopped; the index's candidates answered
  FullScan,  // past the budget the index was asked and could not serve (too common, damaged):
             // the scan went on to its end
};

// At most 40 threads of the service whose title or a turn text contains the query (ASCII
// letters in any case), newest first. Queries under two bytes after trimming find nothing.
// The scan runs first; once it has taken `scan_budget` steps, short of kSearchScanNearlyDone
// threads, the full-text index is asked, and its candidates answer when it can serve, the scan
// going on to its end otherwise. Every road answers the scan's rows.
Result<std::vector<ThreadSearchHit>> search_threads(const std::filesystem::path& db_path, const std::string& query,
                                                    const std::string& service, SearchRoad* road = nullptr,
                                                    std::int64_t scan_budget = kSearchScanBudget);

// The two roads search_threads takes, for comparing them: the scan alone, and the index alone
// (nullopt when the index cannot serve the query: too short, not built, too common, damaged).
Result<std::vector<ThreadSearchHit>> search_threads_by_scan(const std::filesystem::path& db_path, const std::string& query,
                                                            const std::string& service);
std::optional<Result<std::vector<ThreadSearchHit>>> search_threads_by_index(const std::filesystem::path& db_path,
                                                                            const std::string& query,
                                                                            const std::string& service);

// The 20 newest sync audits of the thread, newest first.
Result<std::vector<SyncAuditRecord>> list_sync_audits(const std::filesystem::path& db_path, const std::string& thread_id);

// The full Unicode lower-case mapping of a UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace orv

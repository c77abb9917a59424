#pragma once
// The full-text index over the turn texts (SQLite FTS5, trigram tokenizer, no stored copy of
// the texts). It is only a candidate filter: search_threads still applies its own matching rule
// to every candidate, so a stale or extra entry can never change an answer, only a missing one
// could. Triggers on `turns` keep it in step; start-up checks it and builds it in batches
// beside the running program, and searches fall back to the scan until it is complete.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// Turns with rowid up to this are kept by the triggers; the maximum means the index is complete.
inline constexpr std::int64_t kSearchIndexComplete = INT64_MAX;
// The tokenizer works on three characters; shorter queries are found among the pieces that
// begin with them and the turns' last two characters.
inline constexpr std::size_t kSearchIndexMinChars = 3;

// Where a build stands: turns indexed so far, turns in the store when it began.
struct SearchIndexProgress {
  std::int64_t indexed = 0;
  std::int64_t total = 0;
  bool done = false;
};
using SearchIndexReport = std::function<void(const SearchIndexProgress&)>;

// Whether the index can serve searches on this connection now: complete, and found sound or
// built by this process (an index is not trusted before it has been checked at this start).
bool search_index_ready(Db& db);

// How a build shares the store with the commands.
struct SearchIndexBuild {
  // Most turns per write transaction.
  std::int64_t batch = 2000;
  // Turns indexed between two looks for a command waiting on the lock: a batch ends at the
  // first look that finds one, and the next begins once the waiting commands have had their go.
  std::int64_t chunk = 50;
  // Tests: called after each chunk, while the build holds the write lock.
  std::function<void()> on_chunk;
  // Asked after each chunk: true ends the build there, committed; the next run goes on from
  // its mark.
  std::function<bool()> stop;
  // Rowids the check counts in one read of the store: a write waits for one range at most, never
  // for a count of the whole store (seconds at a million turns).
  std::int64_t count_span = 16384;
  // Tests: called between two ranges of the check's count, while it holds no lock.
  std::function<void()> between_counts;
};

// Checks the index and builds it when it is missing, incomplete, from another version or
// damaged. A build that an earlier run left unfinished goes on from where it stopped when what
// it did checks out. Each batch is its own short write transaction that gives way to every
// command waiting for the lock; `report` hears every batch (and once more at the end) and
// `log` gets the lines for the debug log. Answers whether a build was needed.
Result<bool> keep_search_index(const std::filesystem::path& db_path, const SearchIndexReport& report,
                               const std::function<void(const std::string&)>& log,
                               const SearchIndexBuild& build = {});
Result<bool> keep_search_index(const std::filesystem::path& db_path, const SearchIndexReport& report,
                               const std::function<void(const std::string&)>& log, std::int64_t batch);

// Whether the complete index looks sound: its table and triggers as this version makes them,
// one entry per turn, and a sample of turns found by their own text.
bool search_index_sound(Db& db, const SearchIndexBuild& build = {});

// Start-up, for a store that failed its quick check: when every table of the store but the
// index's own passes the check, the index is taken out (its schema rows) and marked for a
// build. The pages it held are given back by a vacuum when `free_bytes` leaves room for one;
// else they stay unlinked, which only wastes room (holds_only_unlinked_pages knows them at the
// next start). Nothing is changed when there is not room even for the schema's edit.
enum class IndexRepair { NotTheIndex, Repaired, NoRoom };
IndexRepair drop_damaged_search_index(const std::filesystem::path& db_path, std::uint64_t free_bytes);

// Once the store's file has passed the start's check (its structure after a clean end, every
// page after any other): an index the last run left complete serves from then on, as that run's
// triggers kept it with the turns; the upkeep's own count of it follows beside the work, and a
// candidate that breaks the rule takes the trust away (search_threads).
void trust_checked_search_index(Db& db);

// Stops the triggers and marks the index for rebuilding (after a search found it damaged).
void drop_search_index_trust(Db& db);

// The index query text that finds the query as a literal phrase: quotes doubled, nothing else
// read as syntax.
std::string search_index_phrase(std::string_view query);

// Code points of a UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// The statements that page through every turn whose indexed text may contain the query,
// whatever its length, newest (highest rowid) first: each selects rowids, its texts bound to
// ?1..?n, below the bound ?n+1, at or above the floor ?n+3 and at most the limit ?n+2, highest
// first. Every turn that holds
// the query (ASCII letters in any case) is in one of them; a few more may be, and one may be in
// several. Nullopt when the connection cannot read the index.
struct SearchIndexCandidates {
  std::string sql;
  std::vector<std::string> params;
};
std::optional<std::vector<SearchIndexCandidates>> search_index_candidate_pages(Db& db, std::string_view query);

// A cheaper superset of those candidates for a query of more than three characters: every turn
// that holds the rarest of the query's pieces, the one piece read without the positions a phrase
// needs (a phrase of common pieces costs the index many times its rarest piece alone). Its
// statement selects every such rowid, its text bound to ?1; `share` is the part of the newest
// turns that hold the piece. Nullopt for a shorter query or when the index cannot say.
struct SearchIndexSieve {
  SearchIndexCandidates candidates;
  double share = 0;
  std::string piece;  // as the tokenizer folded it
};
std::optional<SearchIndexSieve> search_index_sieve(Db& db, std::string_view query);

// Whether the index rightly named these turns among its candidates for `holds` (a query of any
// length, or a sieve's piece), by the index's own rule: its tokenizer's folding, which is not the
// search's. A candidate the search's rule turned down is evidence of a bad index only when this
// says no. Nullopt when the store or the tokenizer cannot say.
std::optional<bool> search_index_names_rightly(Db& db, const std::vector<std::int64_t>& turns, std::string_view holds);

}  // namespace orv

#pragma once
// The turns of a thread outside the provider bridge: the transcript listing, a turn written
// from plain text, an in-place edit, and the count of turns the provider has committed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inputs.hpp"
#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace orv {

// Every turn of the thread, oldest first (then id ascending), whatever its sync state.
Result<std::vector<TurnRecord>> list_turns_for_thread(const ReadStore& store, const std::string& thread_id);

// A run of turns in the listing order above, and where it stands in the whole listing.
struct TurnPage {
  std::int64_t total = 0;  // turns of the thread
  std::int64_t start = 0;  // listing index of turns[0]
  std::vector<TurnRecord> turns;
};

// Which run a page is: the `limit` turns just before or just after a given turn, or from a
// listing index, or (none given) the newest `limit`. A turn id the thread does not hold gives an
// empty page at the end of the listing.
struct TurnPagePlace {
  std::optional<std::string> before_turn_id;
  std::optional<std::string> after_turn_id;
  std::optional<std::int64_t> start;
};

// A turn whose raw JSON and HTML together pass kLongTurnBytes comes as its head: the raw
// record's "text" cut to its first kTurnHeadTextChars characters (more than the page shows of it
// before "Show more"), the HTML to kTurnHeadHtmlBytes at a tag's start, and `cut` set. Every
// other turn comes as stored.
inline constexpr std::size_t kLongTurnBytes = 600000;
inline constexpr std::size_t kTurnHeadTextChars = 160000;
inline constexpr std::size_t kTurnHeadHtmlBytes = 400000;
Result<TurnPage> list_turn_page_for_thread(const ReadStore& store, const std::string& thread_id,
                                           std::int64_t limit, const TurnPagePlace& place);

// One stored turn, whole.
Result<TurnRecord> get_turn(const ReadStore& store, const std::string& turn_id);

// The find of the transcript's own search, over the stored turns of the thread, with their
// listing indexes. The page reads a turn as its raw "text" when that is not blank, else as the
// text of its HTML, in lower case, and counts the occurrences that do not overlap. For a query of
// ASCII characters and a turn with raw text the store counts them by the same rule (no character
// beyond ASCII lower-cases to one, but U+0130 and U+212A) and answers the count, leaving out the
// turns without one. Every other turn that may hold the query comes whole, for the page to apply
// its rule: a superset, where a turn whose raw text is not blank is dropped when it cannot hold
// the query's longest stretch of ASCII characters other than i and k, compared without ASCII
// case; every other turn with text or HTML stays.
struct TurnCandidate {
  std::int64_t index = 0;
  std::string id;
  std::optional<std::int64_t> count;  // set: the occurrences; else `turn` holds the whole turn
  std::optional<TurnRecord> turn;
};

struct TurnCandidates {
  std::int64_t total = 0;
  std::vector<TurnCandidate> matches;
};

// Stops early, answering kFindDropped, once `dropped` says so (a newer find has started).
inline constexpr const char* kFindDropped = "a newer find took this one's place";
Result<TurnCandidates> find_turns_in_thread(const ReadStore& store, const std::string& thread_id,
                                            const std::string& query,
                                            const std::function<bool()>& dropped = nullptr);

Json result_form(const TurnPage& page);      // {total, start, turns}
// {total, matches: [{index, id, count} or {index, turn}]} as compact JSON text carried in the
// answer, written straight from the matches (a find may match tens of thousands of turns).
Json answer_form(const TurnCandidates& found);

// The stretch find_turns_in_thread filters by, in lower case; empty when the query has none.
std::string turn_search_filter_key(std::string_view query);

Result<TurnRecord> append_local_turn(const std::filesystem::path& db_path, const std::string& thread_id, const std::string& role,
                                     const std::string& plain_text,
                                     const std::optional<std::vector<BridgeAttachmentInput>>& attachments,
                                     const std::optional<std::string>& attempt_id,
                                     const std::optional<std::string>& sync_state);

// Replaces the member "text" of the raw JSON (other members kept, keys sorted) and the HTML.
Status update_turn_text(const std::filesystem::path& db_path, const std::string& turn_id, const std::string& text);

// provider_confirmed and provider_imported turns; for a Claude thread provider_pending too.
Result<std::int64_t> get_committed_turn_count(const ReadStore& store, const std::string& thread_id);

}  // namespace orv

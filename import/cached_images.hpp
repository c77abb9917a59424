#pragma once
// The image references the stored turns held before a rebuild, so a rebuilt turn whose
// capture came without images keeps the ones it had.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inputs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

struct CachedTurnImages {
  std::string role;                 // as stored
  std::string key;                  // turn_match_key of the role and the trimmed stored text
  std::string node;                 // the provider's node id; empty when the turn has none
  std::vector<std::string> images;  // non-empty, byte order, no repeats
};
using CachedImageQueue = std::deque<CachedTurnImages>;

// One entry per stored turn with image references, oldest first. Raw JSON that does not parse
// only leaves its turn out; a database failure is the error.
Result<CachedImageQueue> collect_cached_turn_images(Db& db, const std::string& thread_id);

// Takes out the entry of the turn itself and answers its references: the one with the turn's
// node id, else the first of the role with the turn's key where one side knows no node (two
// different nodes are two messages). A turn without words is found by its node only, since
// every picture-only reply has the same key. Each entry serves one turn at most; a turn with
// no entry of its own gets none, never another turn's pictures.
std::optional<std::vector<std::string>> cached_images_for_turn(CachedImageQueue& queue,
                                                               std::string_view role,
                                                               std::string_view text,
                                                               std::string_view node = {});

// Before a rebuild hands stored pictures out: every captured turn that brings its own images
// takes its stored copy out of the queue, and its pictures out of every other entry of a turn
// with words, so a picture is never handed on to another turn (nor kept there from an earlier
// wrong hand-out).
// A turn whose node is in `partly_fetched` keeps its own entry: the rebuild adds its stored
// pictures to the ones the page fetched (pictures_with_stored).
void drop_images_the_capture_holds(CachedImageQueue& queue, const std::vector<ProviderImportTurnInput>& turns,
                                   const std::map<std::string, std::int64_t>& partly_fetched = {});

// The page's count of pictures it could not fetch, by the node of their turn
// ("picturesNotFetchedByNode" of the capture's debug object); counts that are no positive
// integer are left out.
std::map<std::string, std::int64_t> pictures_not_fetched_by_node(const Json& debug_info);

// The pictures the page fetched for a turn, then those of its stored ones the page did not bring,
// up to `missing` of them: a turn the page fetched only part of keeps the rest as stored.
std::vector<std::string> pictures_with_stored(std::vector<std::string> fetched, const std::vector<std::string>& stored,
                                              std::int64_t missing);

}  // namespace orv

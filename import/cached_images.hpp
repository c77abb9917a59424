#pragma once
// The image references the stored turns held before a rebuild, so a rebuilt turn whose
// capture came without images keeps the ones it had.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

struct CachedTurnImages {
  std::string role;                 // as stored
  std::string key;                  // turn_match_key of the role and the trimmed stored text
  std::vector<std::string> images;  // non-empty, byte order, no repeats
};
using CachedImageQueue = std::deque<CachedTurnImages>;

// One entry per stored turn with image references, oldest first. Raw JSON that does not parse
// only leaves its turn out; a database failure is the error.
Result<CachedImageQueue> collect_cached_turn_images(Db& db, const std::string& thread_id);

// Takes out the first entry of the role with the turn's key, else the first of the role alone,
// and answers its references; each entry serves one turn at most.
std::optional<std::vector<std::string>> cached_images_for_turn(CachedImageQueue& queue,
                                                               std::string_view role,
                                                               std::string_view text);

// A turn that brings its own images takes its stored copy (same role and key) out of the
// queue, so those images are never handed on to another turn of the role.
void drop_cached_images_of_turn(CachedImageQueue& queue, std::string_view role, std::string_view text);

}  // namespace orv

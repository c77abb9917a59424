#pragma once
// Whether the index may serve searches: what this process has checked or built, and the check
// itself. Used by the search_index_* sources alone.
#include <cstdint>

#include "core/search_index.hpp"
#include "core/sqlite.hpp"

namespace orv::search_index_parts {

// Turns with rowid up to this are in the index (kSearchIndexComplete: all).
DbResult<std::int64_t> kept_upto(Db& db);

// Whether this process lets the store's complete index serve searches.
void set_trusted(Db& db, bool trusted);

// What an index holds up to `upto` checks out: this version's table and triggers, one entry
// per turn up to the mark, and a sample of those turns found by their own text.
bool sound_upto(Db& db, std::int64_t upto, const SearchIndexBuild& build = {});

}  // namespace orv::search_index_parts

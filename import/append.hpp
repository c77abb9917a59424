#pragma once
// When an import keeps a larger stored copy, the captured turns after the last one already
// stored are appended to it as confirmed provider turns, timed after the newest stored turn.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/inputs.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

struct RoleTextHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};
using RoleTextSet = std::unordered_set<std::pair<std::string, std::string>, RoleTextHash>;

// A snapshot of the thread's stored turns: their node ids, and their (trimmed role, collapsed
// text) pairs, of all turns and of those without a node id.
struct StoredTurnIndex {
  std::unordered_set<std::string> node_ids;
  bool has_node_ids = false;
  RoleTextSet all_texts;
  RoleTextSet unlinked_texts;
};

// By node id; otherwise by role and collapsed text, against only the turns without a node id
// while any stored turn has one.
bool is_stored_provider_turn(const StoredTurnIndex& index, const ProviderImportTurnInput& turn);

// Appends the user and assistant turns after the anchor (the last captured turn already
// stored) at the newest stored time + 10 x their place after it; each insert commits on its
// own, and the first failing one ends the call with its error. Answers the rows inserted.
Result<std::uint32_t> append_new_provider_turns(Db& db, const std::string& thread_id,
                                                const std::vector<ProviderImportTurnInput>& turns,
                                                const std::string& source);

}  // namespace orv

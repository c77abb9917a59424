#pragma once
// Bodies of the local data commands: threads, turns, search and sync audits.
#include <functional>
#include <string>

#include "commands/body.hpp"

namespace orv {

void bind_core_data(BodyTable& table);

// Tests: called on the search's own thread once the call has taken its window's turn, before
// the store is read (a test holds a search there).
void set_before_search_for_tests(std::function<void(const std::string& query)> hook);

}  // namespace orv

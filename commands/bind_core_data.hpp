#pragma once
// Bodies of the local data commands: threads, turns, search and sync audits.
#include "commands/body.hpp"

namespace orv {

void bind_core_data(BodyTable& table);

}  // namespace orv

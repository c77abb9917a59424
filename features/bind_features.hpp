#pragma once
// Bodies of the workspace feature commands: memories, collections and dismissals, workspace
// fields and the assignment answer, summaries and session transitions.
#include "commands/body.hpp"

namespace orv {

void bind_features(BodyTable& table);

}  // namespace orv

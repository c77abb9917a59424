#pragma once
// Bodies of the workspace feature commands: memories, collections and dismissals, workspace
// fields and the assignment answer, summaries and session transitions.
#include "commands/body.hpp"
#include "windows/state.hpp"

namespace orv {

// The dropped files are the ones the windows recorded.
void bind_features(BodyTable& table, WindowsState& windows);

}  // namespace orv

#pragma once
// Bodies of the workspace feature commands: memories, collections and dismissals, workspace
// fields and the assignment answer, summaries and session transitions.
#include "commands/body.hpp"
#include "features/state.hpp"
#include "windows/state.hpp"

namespace orv {

// Over the features' own state; the dropped files are the ones the windows recorded.
void bind_features(BodyTable& table, FeaturesState& features, WindowsState& windows);

}  // namespace orv

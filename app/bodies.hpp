#pragma once
// Every command body of the program: all_bodies() calls each section's binder once, each with
// its own folder's state.
#include "app/states.hpp"
#include "commands/body.hpp"

namespace orv {

BodyTable all_bodies(FolderStates& states);

// Asks the platform to end the program with status 0 and answers null. The page may never
// see the answer.
Result<Json> quit_app(App& app, const CallOrigin& from, const Args& args);

}  // namespace orv

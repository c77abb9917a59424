#pragma once
// The provider window commands' bodies.
#include "commands/body.hpp"
#include "windows/state.hpp"

namespace orv {

void bind_windows(BodyTable& table, WindowsState& windows);

}  // namespace orv

#pragma once
// The provider window commands' bodies.
#include "commands/body.hpp"

namespace orv {

void bind_windows(BodyTable& table);

}  // namespace orv

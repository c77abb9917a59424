#pragma once
// One binder per area of the program; all_bodies() calls each of them once.
#include "commands/body.hpp"

namespace orv {

BodyTable all_bodies();

}  // namespace orv

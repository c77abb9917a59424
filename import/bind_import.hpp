#pragma once
// Bodies of the provider-import commands whose rules live in this folder.
#include "commands/body.hpp"

namespace orv {

void bind_import(BodyTable& table);

}  // namespace orv

#pragma once
#include "commands/body.hpp"

namespace orv {

// The bodies of the provider-bridge commands built so far.
void bind_bridge(BodyTable& table);

}  // namespace orv

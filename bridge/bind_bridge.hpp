#pragma once
#include "commands/body.hpp"

namespace orv {

// The bodies of the provider-bridge commands built so far.
void bind_bridge(BodyTable& table);
// Retries, stops and edits (bind_bridge adds them too).
void bind_bridge_followups(BodyTable& table);

}  // namespace orv

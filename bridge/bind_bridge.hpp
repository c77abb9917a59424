#pragma once
#include "bridge/state.hpp"
#include "commands/body.hpp"
#include "windows/state.hpp"

namespace orv {

// The bodies of the provider-bridge commands built so far, over the bridge's own state; a send
// that has to make the ChatGPT window again does so with the windows' state.
void bind_bridge(BodyTable& table, BridgeState& bridge, WindowsState& windows);
// Retries, stops and edits (bind_bridge adds them too).
void bind_bridge_followups(BodyTable& table, BridgeState& bridge);

}  // namespace orv

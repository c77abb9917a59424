#pragma once
// Bodies of the provider-import commands whose rules live in this folder.
#include "bridge/state.hpp"
#include "commands/body.hpp"
#include "import/state.hpp"
#include "windows/state.hpp"

namespace orv {

// Over the import's own state; the branch switches it applies are the bridge's, and the
// ChatGPT window an import or a listing may have to make again, and the Claude drawings scan it
// leaves for a page load, are the windows'.
void bind_import(BodyTable& table, ImportState& imports, BridgeState& bridge, WindowsState& windows);

}  // namespace orv

#pragma once
// Each folder's own state, made once beside the App by the composition root, which hands each
// binder and start-up step the part of it that belongs to its folder. It lives as long as the
// App it goes with.
#include "bridge/state.hpp"
#include "features/state.hpp"
#include "import/state.hpp"
#include "windows/state.hpp"

namespace orv {

struct FolderStates {
  WindowsState windows;
  BridgeState bridge;
  ImportState imports;
  FeaturesState features;
};

}  // namespace orv

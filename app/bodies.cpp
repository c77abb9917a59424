#include "app/bodies.hpp"

#include "bridge/bind_bridge.hpp"
#include "commands/bind_core_data.hpp"
#include "commands/bind_misc.hpp"
#include "features/bind_features.hpp"
#include "import/bind_import.hpp"
#include "windows/bind_windows.hpp"

namespace orv {

Result<Json> quit_app(App& app, const CallOrigin&, const Args&) {
  app.platform.exit(0);
  return Json(nullptr);
}

BodyTable all_bodies(FolderStates& states) {
  BodyTable t;
  t["quit_app"] = &quit_app;

  // --- section binders: one line each, in table order of the sections ---
  bind_core_data(t);  // commands/bind_core_data.cpp
  bind_misc(t);       // commands/bind_misc.cpp
  bind_windows(t, states.windows);  // windows/bind_windows.cpp
  bind_bridge(t, states.bridge, states.windows);  // bridge/bind_bridge.cpp
  bind_import(t, states.imports, states.bridge, states.windows);  // import/bind_import.cpp
  bind_features(t, states.features, states.windows);  // features/bind_features.cpp
  // --- end of section binders ---

  return t;
}

}  // namespace orv

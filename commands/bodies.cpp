#include "commands/bindings.hpp"

#include "commands/bind_core_data.hpp"
#include "commands/bind_misc.hpp"
#include "bridge/bind_bridge.hpp"

namespace orv {

Result<Json> quit_app(App& app, const CallOrigin&, const Args&) {
  app.platform.exit(0);
  return Json(nullptr);
}

BodyTable all_bodies() {
  BodyTable t;
  t["quit_app"] = &quit_app;

  // --- area binders ---
  // Each area adds its bodies here with one call, e.g. bind_core_data(t);
  bind_core_data(t);
  bind_misc(t);
  bind_bridge(t);
  // --- end of area binders ---

  return t;
}

}  // namespace orv

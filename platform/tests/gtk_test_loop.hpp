#pragma once
// Runs the GTK main loop in tests until a condition holds or the time is up.
#include <glib.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/tests/evaluation.hpp"

namespace orv::gtk_test {

inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Evaluates the script and runs the main loop until its answer comes or the time is up; none then.
inline std::optional<Result<Json>> evaluate(Platform& p, const std::string& label, const std::string& script,
                                            int timeout_ms = 15000) {
  return platform_test::evaluate(p, label, script,
                                 [&](const std::function<bool()>& done) { pump_until(done, timeout_ms); });
}

}  // namespace orv::gtk_test

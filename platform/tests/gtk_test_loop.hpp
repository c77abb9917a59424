#pragma once
// Runs the GTK main loop in tests until a condition holds or the time is up.
#include <glib.h>

#include <functional>

namespace orv::gtk_test {

inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

}  // namespace orv::gtk_test

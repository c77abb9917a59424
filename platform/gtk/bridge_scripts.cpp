/*
 * Copies each compiled-in bridge script into a string on first request and hands out that same
 * string from then on.
 */
#include "platform/gtk/bridge_scripts.hpp"

#include "core/embedded_files.hpp"
#include "embedded/bridge_script_files.hpp"

namespace orv::gtk_scripts {

namespace {
// NUL-terminated copies: the toolkit takes C strings.
std::string file(std::string_view name) {
  return std::string(embedded_text(embedded::bridge_script_files(), name));
}
}  // namespace

// The static is initialised once, even when threads race, so callers may hold the reference.
const std::string& internals() {
  static const std::string text = file("bridge_internals.js");
  return text;
}

const std::string& relay() {
  static const std::string text = file("bridge_relay.js");
  return text;
}

}  // namespace orv::gtk_scripts

#include "platform/gtk/bridge_scripts.hpp"

#include "embedded/bridge_script_files.hpp"

namespace orv::gtk_scripts {

namespace {
// NUL-terminated copies: the toolkit takes C strings.
std::string file(std::string_view name) {
  const auto& files = embedded::bridge_script_files();
  auto it = files.find(name);
  return it == files.end() ? std::string() : std::string(it->second);
}
}  // namespace

const std::string& internals() {
  static const std::string text = file("bridge_internals.js");
  return text;
}

const std::string& relay() {
  static const std::string text = file("bridge_relay.js");
  return text;
}

}  // namespace orv::gtk_scripts

#include "core/console.hpp"

#include <iostream>
#include <mutex>
#include <string>

namespace orv {

namespace {

std::mutex g_console_mu;

// Through the standard streams, so a test that captures them sees the lines.
void write_line(std::ostream& to, std::string_view line) {
  std::lock_guard lock(g_console_mu);
  to << line << '\n' << std::flush;
}

}  // namespace

void say(std::string_view line) { write_line(std::cout, line); }

void say(std::string_view tag, std::string_view text) {
  std::string line = "[";
  line.append(tag).append("] ").append(text);
  write_line(std::cout, line);
}

void say_error(std::string_view line) { write_line(std::cerr, line); }

}  // namespace orv

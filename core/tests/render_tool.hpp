#pragma once
// The frame of the tools that render a page script for the JavaScript tests: one JSON request
// on standard input, the script on standard output.
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::render_tool {

// The request on standard input; none, after a line on standard error, when it is not a JSON
// object (the tool then exits with status 2).
inline std::optional<Json> read_request() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json r = Json::parse(input, nullptr, false);
  if (!r.is_object()) {
    std::cerr << "request is not a JSON object\n";
    return std::nullopt;
  }
  return r;
}

// A text member that may be missing or null.
inline std::optional<std::string> optional_text(const Json& r, const char* key) {
  if (!r.contains(key) || r[key].is_null()) return std::nullopt;
  return r[key].get<std::string>();
}

// Writes the script to standard output, or its error text to standard error; the exit status
// (0, or 1 when building failed).
inline int write_script(const Result<std::string>& out) {
  if (!out) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  std::cout << *out;
  return 0;
}

// A tool's whole run: the request read, the script rendered by `render` and written; the exit
// status (2 for a request that is not a JSON object).
template <class Render>
int run(Render render) {
  auto request = read_request();
  if (!request) return 2;
  return write_script(render(*request));
}

}  // namespace orv::render_tool

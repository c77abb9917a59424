#pragma once
// The files the build compiles into the program, as each set's table (name to bytes) gives them.
#include <map>
#include <string_view>

namespace orv {

// A file of one of the embedded sets by name; empty when the set has none of that name.
inline std::string_view embedded_text(const std::map<std::string_view, std::string_view>& files,
                                      std::string_view file_name) {
  auto it = files.find(file_name);
  return it == files.end() ? std::string_view() : it->second;
}

}  // namespace orv

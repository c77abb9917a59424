#pragma once
// JSON text written straight into an answer's bytes, for answers of tens of thousands of
// records where building a Json value for each would cost more than the writing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"

namespace orv {

using TextBytes = Json::binary_t::container_type;

inline void put(TextBytes& out, const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s);
  out.insert(out.end(), p, p + n);
}
inline void put(TextBytes& out, std::string_view s) { put(out, s.data(), s.size()); }
inline void put(TextBytes& out, const char* s) { put(out, std::string_view(s)); }

void put_int(TextBytes& out, std::int64_t value);

// The string as dump_compact writes it: as it stands between quotes when nothing in it needs
// escaping or replacing, else through the JSON library's own writer.
void put_json_string(TextBytes& out, std::string_view text);

}  // namespace orv

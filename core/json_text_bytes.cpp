#include "core/json_text_bytes.hpp"

#include <charconv>

#include "core/records.hpp"
#include "core/text.hpp"

namespace orv {
namespace {

// Well-formed UTF-8 without a control character, quote or backslash: the JSON text of such a
// string is the string itself between quotes.
bool needs_no_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

void put_int(TextBytes& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(out, digits, static_cast<std::size_t>(end - digits));
}

void put_json_string(TextBytes& out, std::string_view text) {
  if (needs_no_escape(text)) {
    out.push_back('"');
    put(out, text);
    out.push_back('"');
    return;
  }
  put(out, dump_compact(Json(std::string(text))));
}

}  // namespace orv

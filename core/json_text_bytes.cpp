#include "core/json_text_bytes.hpp"

#include <charconv>

#include "core/records.hpp"

namespace orv {
namespace {

// Well-formed UTF-8 without a control character, quote or backslash: the JSON text of such a
// string is the string itself between quotes.
bool needs_no_escape(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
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
  if (needs_no_escape(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
    out.push_back('"');
    put(out, text);
    out.push_back('"');
    return;
  }
  put(out, dump_compact(Json(std::string(text))));
}

}  // namespace orv

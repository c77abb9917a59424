#include "core/json_text.hpp"

#include <cstdint>
#include <optional>

namespace orv {

namespace {

constexpr std::string_view kReplacementEscape = "\\uFFFD";
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at i, when there is a whole one.
std::optional<std::uint32_t> escape_at(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

bool continuation(std::string_view s, std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  if (i >= s.size()) return false;
  auto b = static_cast<unsigned char>(s[i]);
  return b >= lo && b <= hi;
}

// A UTF-8 sequence at i: its length when well formed (> 0), else minus the length of the
// part to replace by one U+FFFD. A raw surrogate (ED A0..BF xx) is one character to replace,
// like its escaped form; any other ill-formed sequence is replaced by its maximal subpart.
int utf8_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return continuation(s, i + 1) ? 2 : -1;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (b == 0xED && continuation(s, i + 1, 0xA0, 0xBF)) return continuation(s, i + 2) ? -3 : -2;
    if (!continuation(s, i + 1, lo, hi)) return -1;
    return continuation(s, i + 2) ? 3 : -2;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(s, i + 1, lo, hi)) return -1;
    if (!continuation(s, i + 2)) return -2;
    return continuation(s, i + 3) ? 4 : -3;
  }
  return -1;
}

}  // namespace

bool replace_lone_surrogates(std::string_view s, std::string& out) {
  std::string result;
  std::size_t copied = 0;  // s[copied, i) is still to be copied into result
  bool changed = false;
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    if (!changed) result.reserve(s.size());
    changed = true;
    result.append(s.substr(copied, at - copied));
    result.append(with);
    copied = at + length;
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      auto unit = escape_at(s, i);
      if (!unit) {
        i += 2;  // a one-character escape, or a broken one the reader will refuse
        continue;
      }
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        auto low = escape_at(s, i + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 12;
          continue;
        }
        replace(i, 6, kReplacementEscape);
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        replace(i, 6, kReplacementEscape);
      }
      i += 6;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else {
      int n = utf8_at(s, i);
      if (n < 0) replace(i, static_cast<std::size_t>(-n), kReplacementBytes);
      i += static_cast<std::size_t>(n < 0 ? -n : n);
    }
  }
  if (!changed) return false;
  result.append(s.substr(copied));
  out = std::move(result);
  return true;
}

Json parse_page_json(std::string_view text, const Json::parser_callback_t& callback) {
  std::string mended;
  if (replace_lone_surrogates(text, mended)) return Json::parse(mended, callback, false);
  return Json::parse(text.begin(), text.end(), callback, false);
}

}  // namespace orv

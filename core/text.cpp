/*
 * Works on text byte by byte and keeps no state between calls: it hashes, reads and writes UTF-8,
 * and converts between markup and plain text. Trimming and the blank test walk a view through
 * decode_utf8_at, which moves the index by at least one byte per call, so their loops end on
 * malformed input too. The markup conversions run several replacements over one string, each on
 * the result of the last, so their order matters.
 */
#include "core/text.hpp"

#include <cstring>
#include <openssl/sha.h>

#include <array>

namespace orv {

std::string sha1_hex(std::string_view bytes) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // The high half goes first and each byte gives two digits, so 0x0a becomes "0a" and the result
    // is always 40 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string stable_turn_id(std::string_view first, std::string_view second, std::int64_t number,
                           std::string_view third) {
  std::string joined;
  // The 24 spare bytes cover three colons and the longest int64 text, which is 20 characters with
  // its sign.
  joined.reserve(first.size() + second.size() + third.size() + 24);
  joined.append(first).append(":").append(second).append(":");
  joined.append(std::to_string(number)).append(":").append(third);
  return "turn_" + sha1_hex(joined);
}

namespace {

// Every occurrence, left to right, without overlap.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

// The index must be below the view's size on entry, since the first byte is read unchecked.
char32_t decode_utf8_at(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a
      // start of its own: E2 41 gives U+FFFD, then "A".
      ++i;
      return 0xfffd;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29, which is
    // U+00E9.
    v = (v << 6) | (cc & 0x3f);
  }
  i += len;
  return v;
}

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte alone; later bytes use the full 80 to BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // This has to come before the second byte is read, as a cut sequence may end right after its
  // lead.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// The value's range is not checked here, so the caller must pass a scalar value. For example,
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_html_entities(std::string_view text) {
  // "<" and ">" are ASCII and never occur inside a multi-byte UTF-8 sequence, so a byte walk
  // is the same as a walk over scalar values.
  std::string stripped;
  stripped.reserve(text.size());
  // Tags go before entities are decoded, so "&lt;b&gt;" survives as "<b>" instead of being dropped
  // as a tag. A "<" that is never closed drops the rest of the text.
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      stripped.push_back(' ');
      in_tag = false;
    } else if (!in_tag) {
      stripped.push_back(c);
    }
  }
  stripped = replace_all(std::move(stripped), "&nbsp;", " ");
  stripped = replace_all(std::move(stripped), "&amp;", "&");
  stripped = replace_all(std::move(stripped), "&lt;", "<");
  stripped = replace_all(std::move(stripped), "&gt;", ">");
  stripped = replace_all(std::move(stripped), "&quot;", "\"");
  stripped = replace_all(std::move(stripped), "&#39;", "'");
  return stripped;
}

std::string paragraph_to_html(std::string_view escaped_piece) {
  return "<p>" + replace_all(std::string(escaped_piece), "\n", "<br>") + "</p>";
}

std::string plain_text_to_html(std::string_view text) {
  // The ampersand must go first, or the one in "&lt;" would be escaped again. All escaping comes
  // before the tags are added, so those stay markup.
  std::string escaped = replace_all(std::string(text), "&", "&amp;");
  escaped = replace_all(std::move(escaped), "<", "&lt;");
  escaped = replace_all(std::move(escaped), ">", "&gt;");

  std::string out =
      "<div style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;"
      "font-size:15px;color:#e7ece9;line-height:1.7;\">";
  // An empty line splits paragraphs. With three newlines in a row, the first two end the paragraph
  // and the third opens the next one as "<br>".
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = escaped.find("\n\n", pos);
    if (hit == std::string::npos) break;
    out += paragraph_to_html(std::string_view(escaped).substr(pos, hit - pos));
    pos = hit + 2;
  }
  // The last piece is written even when empty, so empty text still gives one empty paragraph.
  out += paragraph_to_html(std::string_view(escaped).substr(pos));
  out += "</div>";
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  for (std::size_t i = 0; i < s.size();) {
    // The text is returned untrimmed at the first character that is not a space. A malformed byte
    // reads as U+FFFD, which counts as text.
    if (!is_unicode_space(decode_utf8_at(s, i))) return text;
  }
  return std::nullopt;
}

std::string trim_unicode(std::string_view s) {
  // A begin equal to the size means nothing but space was seen. For " a b " begin becomes 1 and
  // end 4, which keeps the inner blank.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (!is_unicode_space(decode_utf8_at(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin == s.size() ? std::string() : std::string(s.substr(begin, end - begin));
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = pattern.find("{}", pos);
    // Spare arguments are ignored, and placeholders beyond the last argument stay in the output as
    // "{}".
    if (hit == std::string_view::npos || arg == args.end()) break;
    out.append(pattern.substr(pos, hit - pos)).append(*arg++);
    pos = hit + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

bool contains_bytes(std::string_view text, std::string_view bytes) {
  if (bytes.empty()) return true;
  // Adding on the left avoids the unsigned wrap that a subtraction would give when the bytes are
  // longer than the text.
  for (std::size_t at = 0; at + bytes.size() <= text.size(); ++at) {
    const void* lead = std::memchr(text.data() + at, bytes[0], text.size() - at);
    if (!lead) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(lead) - text.data());
    // The lead byte may be found too close to the end for a full match, so the length is tested
    // again.
    if (at + bytes.size() <= text.size() && text.compare(at, bytes.size(), bytes) == 0) return true;
  }
  return false;
}

}  // namespace orv

/*
 * Reduces turn texts to comparable forms and cuts them at character boundaries. The loops that
 * walk text have no step of their own: decode_utf8_at moves the index past the character it reads,
 * and they end only because of that. Role and text meet in two forms, a whitespace-tolerant key
 * and a SHA-1 over the exact strings, so the two must not be mixed in one comparison.
 */
#include "import/turn_text.hpp"

#include "core/search.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"

namespace orv {

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (is_unicode_space(decode_utf8_at(text, i))) {
      // Leading white space leaves no blank because nothing has been written yet, and a trailing
      // run's blank is never flushed: " a \t b " gives "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::string_view trimmed_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(decode_utf8_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes (10xxxxxx) to the start of the last
    // character; U+3000, E3 80 80, puts lead at end - 3.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) >> 6) == 0x2) --lead;
    std::size_t next = lead;
    const char32_t c = decode_utf8_at(text, next);
    // A character that does not end exactly at end is malformed, so trimming stops and keeps it.
    if (next != end || !is_unicode_space(c)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::string turn_match_key(std::string_view role, std::string_view text) {
  return trim_unicode(role) + ":" + collapse_whitespace(text);
}

std::optional<std::string> first_substantial_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // next equals end only on a last line without a line feed, where a carriage return is not part
    // of a break.
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;

    std::size_t visible = 0;
    for (std::size_t i = 0; i < line.size() && visible < 12;) {
      if (!is_unicode_space(decode_utf8_at(line, i))) ++visible;
    }
    if (visible >= 12) return unicode_lower(trim_unicode(line));
  }
  return std::nullopt;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) decode_utf8_at(text, i);
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) decode_utf8_at(text, i);
  return std::string(text.substr(0, i));
}

// The pointers lead into the caller's vector, so they hold only while it lives and is not resized.
std::vector<const ProviderImportTurnInput*> conversational_turns_filter(
    const std::vector<ProviderImportTurnInput>& turns) {
  std::vector<const ProviderImportTurnInput*> out;
  for (const auto& t : turns) {
    if (is_conversational_turn(t)) out.push_back(&t);
  }
  return out;
}

std::string hashed_item_id(const ProviderImportTurnInput& turn) {
  return sha1_hex(turn.role + ":" + turn.plain_text);
}

std::vector<std::string> tail_hashes(const std::vector<ProviderImportTurnInput>& turns) {
  std::vector<std::string> out;
  // Fewer than five turns give fewer hashes, and no turns an empty list.
  for (auto it = turns.rbegin(); it != turns.rend() && out.size() < 5; ++it) {
    out.push_back(hashed_item_id(*it));
  }
  return out;
}

std::string import_source_of(const std::vector<ProviderImportTurnInput>& turns) {
  for (const auto& t : turns) {
    if (t.source) return *t.source;
  }
  return "unknown";
}

}  // namespace orv

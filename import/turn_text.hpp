#pragma once
// The text forms in which an import compares captured turns with stored ones, and the small
// derived views of a capture: its conversational turns, its texts and its tail fingerprints.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inputs.hpp"

namespace orv {

// Split at runs of Unicode white space, the non-empty pieces joined with one blank.
std::string collapse_whitespace(std::string_view text);

// The text without Unicode white space at either end, found from both ends without reading
// the middle (captured texts are valid UTF-8; a malformed last character is kept).
std::string_view trimmed_view(std::string_view text);

// The trimmed role, a colon and the collapsed text; nothing lower-cased.
std::string turn_match_key(std::string_view role, std::string_view text);

// The first line (cut at line feeds, a carriage return before one belongs to the break) with
// at least 12 characters that are not white space, trimmed and lower-cased.
std::optional<std::string> first_substantial_line(std::string_view text);

// Unicode scalar values of a UTF-8 text, and its first n of them.
std::size_t char_count(std::string_view text);
std::string first_chars(std::string_view text, std::size_t n);

// The captured turns whose trimmed role is exactly "user" or "assistant" and that have text or
// a picture (is_conversational_turn), in captured order.
std::vector<const ProviderImportTurnInput*> conversational_turns_filter(
    const std::vector<ProviderImportTurnInput>& turns);

// Lower-case hex SHA-1 of role, ":" and plain text, both exactly as captured.
std::string hashed_item_id(const ProviderImportTurnInput& turn);
// The fingerprints of the last five captured turns, the last one first.
std::vector<std::string> tail_hashes(const std::vector<ProviderImportTurnInput>& turns);

// The source of the first captured turn that carries one, untrimmed; "unknown" otherwise.
std::string import_source_of(const std::vector<ProviderImportTurnInput>& turns);

}  // namespace orv

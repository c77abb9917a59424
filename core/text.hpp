#pragma once
// The text helpers every folder shares: turn ids, stored HTML to plain text and back, SHA-1,
// UTF-8 reading and writing, Unicode trimming and the fill of native error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// "turn_" and the lower-case hex SHA-1 of "first:second:number:third".
std::string stable_turn_id(std::string_view first, std::string_view second, std::int64_t number,
                           std::string_view third);

// Drops tags (each ">" becomes a blank) and decodes the six entities captured text carries.
std::string decode_html_entities(std::string_view text);

// Escaped paragraphs in the styled wrapper stored for turns written from plain text.
std::string plain_text_to_html(std::string_view text);
std::string paragraph_to_html(std::string_view escaped_piece);

// The text when it holds any character outside Unicode White_Space, else nothing.
std::optional<std::string> non_blank_text(std::optional<std::string> text);

// Lower-case hex SHA-1 of the bytes.
std::string sha1_hex(std::string_view bytes);

// The UTF-8 scalar value at i, moving i past it; a malformed byte reads as U+FFFD and moves
// one byte.
char32_t decode_utf8_at(std::string_view s, std::size_t& i);
// Length of the well-formed UTF-8 sequence at i (no overlong form, surrogate or value above
// U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i);
// Appends the scalar value's UTF-8 bytes.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space test on one scalar value, and a trim by that set.
bool is_unicode_space(char32_t c);
std::string trim_unicode(std::string_view text);
// True when the text holds nothing outside that set (the empty text too).
bool blank(std::string_view text);

// Whether the bytes stand in the text; led by memchr, which is far faster than memmem on the
// short, rare runs this looks for.
bool contains_bytes(std::string_view text, std::string_view bytes);

// Replaces each "{}" in order with the arguments (native error texts are written that way).
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace orv

#pragma once
// Reading JSON text that a web page wrote. A page's strings are UTF-16 and may hold a lone
// surrogate (half of an emoji cut in two, say); JSON.stringify writes it as a "\uD83D"
// escape that a strict reader refuses, which would refuse the whole call for one character.
// Such text is read the way the web platform's own encoders treat it: each lone surrogate,
// escaped or raw, and every ill-formed UTF-8 byte inside a string becomes U+FFFD.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orv {

// The text with every lone surrogate escape, raw surrogate and ill-formed UTF-8 sequence
// inside its strings replaced by U+FFFD (as "\uFFFD" for escapes, as its UTF-8 bytes
// otherwise); everything outside strings is left alone. Answers false, leaving `out` alone,
// when nothing needs replacing (the common case, so nothing is copied).
bool replace_lone_surrogates(std::string_view text, std::string& out);

// Json::parse of the text after replace_lone_surrogates; a discarded value when it is still
// not JSON. The callback is Json::parse's.
Json parse_page_json(std::string_view text, const Json::parser_callback_t& callback = nullptr);

}  // namespace orv

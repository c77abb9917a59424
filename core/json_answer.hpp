#pragma once
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace orv {

// An answer already written as compact JSON text (a listing of tens of thousands of records,
// written straight from its rows), carried through the dispatcher inside a Json value: bytes
// of this subtype. Whoever hands an answer to a page writes its text with answer_text().
constexpr std::uint64_t kJsonTextSubtype = 0x4a;

inline Json json_text_answer(Json::binary_t::container_type text) {
  return Json::binary(std::move(text), kJsonTextSubtype);
}

// The carried text of such an answer; null for any other value.
inline const Json::binary_t* carried_json_text(const Json& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kJsonTextSubtype ? &bytes : nullptr;
}

// The answer as the text a page receives: the carried text, else the compact dump.
inline std::string answer_text(const Json& value) {
  if (const auto* text = carried_json_text(value)) return std::string(text->begin(), text->end());
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The value a page reads from the answer: a carried text parsed, anything else as it is.
inline Json answer_value(Json value) {
  if (const auto* text = carried_json_text(value)) return Json::parse(text->begin(), text->end());
  return value;
}

}  // namespace orv

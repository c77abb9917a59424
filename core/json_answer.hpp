#pragma once
#include <cstddef>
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

// Where a long answer's JSON text goes piece by piece as it is written, offered by a caller
// that writes answers out as text (the command-line tool): such a text is never held whole in
// the process's memory, whose fresh pages cost more than the text's writing.
class AnswerTextStream {
 public:
  virtual ~AnswerTextStream() = default;
  virtual void write(const char* text, std::size_t size) = 0;
  // Once after the last piece, whenever a piece was written: the text is complete, or it was
  // cut short by an error that answers the call instead (the pieces are then dropped, so a
  // stream keeps them until its end).
  virtual void end(bool complete) = 0;
};

// The answer that says its whole text has gone out through the caller's stream.
constexpr std::uint64_t kJsonTextSentSubtype = 0x4b;

inline Json json_text_sent_answer() { return Json::binary({}, kJsonTextSentSubtype); }

inline bool json_text_sent(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kJsonTextSentSubtype;
}

// The value a page reads from the answer: a carried text parsed, anything else as it is.
inline Json answer_value(Json value) {
  if (const auto* text = carried_json_text(value)) return Json::parse(text->begin(), text->end());
  return value;
}

}  // namespace orv

#pragma once
// One JSON type for the whole program. Objects keep insertion order, so a record written
// field by field comes out in declaration order; writers that need sorted keys insert sorted.
#include <optional>

#include <nlohmann/json.hpp>

namespace orv {
using Json = nlohmann::ordered_json;

// An optional value as JSON: an absent value is written as null, never left out.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}

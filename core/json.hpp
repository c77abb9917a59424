#pragma once
// One JSON type for the whole program. Objects keep insertion order, so a record written
// field by field comes out in declaration order; writers that need sorted keys insert sorted.
#include <nlohmann/json.hpp>

namespace orv {
using Json = nlohmann::ordered_json;
}

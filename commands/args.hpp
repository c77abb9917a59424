#pragma once
// Reading a command's declared arguments from a call's JSON object, in declaration order.
#include "commands/body.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

// The arguments read with the kinds Args documents, or the whole answer text of the first
// failure: "invalid args `{key}` for command `{name}`: {detail}". A body that is not a JSON
// object holds no keys; undeclared keys are ignored; an optional argument that is missing or
// null is left unset.
Result<Args> read_args(const CommandSpec& command, const Json& body, bool bytes_payload = false);

// One value converted to the kind (what read_args does for a present, non-null key); the
// detail text when it does not convert.
Result<std::any> read_arg_value(ArgKind kind, const Json& value);

}  // namespace orv

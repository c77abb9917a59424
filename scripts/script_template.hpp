#pragma once
// Native values go into page scripts only as JavaScript literals, through this one helper.
// A placeholder __NAME__ (capitals, digits and underscores) in a template stands where an
// expression goes; render_script replaces it with the JSON literal of the value given for
// NAME. The literal is pure ASCII and also escapes "<", ">", "&", "/", "'", "`" and "$", so no
// value can end a script element, close a comment, end a quoted string or open a template
// substitution, whatever it holds; an object with a "__proto__" member is built with
// JSON.parse so that member stays a plain member. A placeholder written between quotes is
// refused: the literal brings its own.
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

using ScriptValues = std::map<std::string, Json>;

// The value as a JavaScript expression that evaluates to the same JSON value.
std::string js_literal(const Json& value);

// Replaces every __NAME__ whose NAME has a value; other __NAME__ texts (page globals such as
// window.__ORVANEL__) stay as they are. Inserted literals are never scanned again. Fails when
// a value's placeholder does not occur in the template (a misspelt name).
Result<std::string> render_script(std::string_view script_template, const ScriptValues& values);

}  // namespace orv

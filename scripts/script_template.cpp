#include "scripts/script_template.hpp"

#include <set>

namespace orv {

namespace {

bool has_proto_key(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "__proto__" || has_proto_key(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (has_proto_key(item)) return true;
    }
  }
  return false;
}

// JSON text, ASCII only (every other character as a \u escape). The characters that end or
// open something elsewhere are escaped as well: "<", ">", "&" for an HTML parser, "/" so no
// "*/" closes a comment, "'", "`" and "$" so the literal cannot end a quoted string or open a
// substitution around it. None of them occurs in JSON text outside a string.
std::string json_text(const Json& value) {
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '/': out += "\\/"; break;
      case '\'': out += "\\u0027"; break;
      case '`': out += "\\u0060"; break;
      case '$': out += "\\u0024"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_identifier_char(char c) {
  return is_name_char(c) || (c >= 'a' && c <= 'z') || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string js_literal(const Json& value) {
  // In an object literal a "__proto__" member would set the prototype instead of being a
  // member; JSON.parse keeps it a member, as for every other key.
  if (has_proto_key(value)) return "JSON.parse(" +
           json_text(Json(value.dump(-1, ' ', false, Json::error_handler_t::replace))) + ")";
  return json_text(value);
}

Result<std::string> render_script(std::string_view tmpl, const ScriptValues& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::set<std::string> used;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // "__", then a name that starts with a capital letter, then "__", as a word of its own.
    if (tmpl.compare(i, 2, "__") == 0 && i + 2 < tmpl.size() && tmpl[i + 2] >= 'A' &&
        tmpl[i + 2] <= 'Z' && (i == 0 || !is_identifier_char(tmpl[i - 1]))) {
      std::size_t end = i + 2;
      while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
      std::string_view run = tmpl.substr(i + 2, end - i - 2);
      bool whole_word = end == tmpl.size() || !is_identifier_char(tmpl[end]);
      if (whole_word && run.size() > 2 && run.substr(run.size() - 2) == "__" &&
          run[run.size() - 3] != '_') {
        std::string name(run.substr(0, run.size() - 2));
        if (auto it = values.find(name); it != values.end()) {
          // The literal brings its own quotes: between quotes it would close the string.
          char before = i == 0 ? ' ' : tmpl[i - 1];
          char after = end == tmpl.size() ? ' ' : tmpl[end];
          if (before == '"' || before == '\'' || before == '`' || after == '"' || after == '\'' ||
              after == '`') {
            return fail("script template puts __" + name + "__ inside a string");
          }
          out += js_literal(it->second);
          used.insert(name);
          i = end;
          continue;
        }
      }
      out.append(tmpl.substr(i, end - i));
      i = end;
      continue;
    }
    out += tmpl[i];
    ++i;
  }
  for (const auto& [name, value] : values) {
    if (!used.count(name)) return fail("script template has no placeholder __" + name + "__");
  }
  return out;
}

}  // namespace orv

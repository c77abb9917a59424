/*
 * Checks a window label or a page call and turns a refusal into its text; read_page_call_json does
 * the size, name, nesting and syntax checks, and read_page_call adds the object check.
 */
#include "platform/call_rules.hpp"

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace orv {

Err no_window(const std::string& label) { return fail(fill("no window labelled {}", {label})); }

Status check_new_label(const std::string& label, bool taken) {
  if (label.empty()) return fail("a window needs a label");
  if (taken) return fail(fill("a window labelled {} already exists", {label}));
  return ok_status();
}

std::string call_origin_of(std::string_view url) { return origin_of(url); }

Result<Json> read_page_call_json(const std::string& command, std::string_view args_text) {
  // Sizes are compared first, so an oversized text is refused before the parser spends work on it.
  if (command.size() > kMaxCommandNameBytes || args_text.size() > kMaxPageCallBytes) {
    return fail(kPageCallTooLarge);
  }
  if (command.empty()) return fail("malformed page call: the command name is empty");
  bool too_deep = false;
  Json::parser_callback_t depth_guard = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth >= kMaxPageCallDepth) too_deep = true;  // depth counts from 0
    return !too_deep;
  };
  // A lone surrogate in a page's text is one character, not a reason to refuse the call.
  Json args = parse_page_json(args_text, depth_guard);
  // Tested before the discarded check: the guard makes the parser drop what is too deep, which
  // could otherwise be reported as invalid JSON.
  if (too_deep) return fail("page call arguments are nested too deeply");
  if (args.is_discarded()) return fail("page call arguments are not valid JSON");
  return args;
}

Result<Json> read_page_call(const std::string& command, std::string_view args_text) {
  auto args = read_page_call_json(command, args_text);
  // An earlier error passes through unchanged.
  if (args && !args->is_object()) return fail("page call arguments must be a JSON object");
  return args;
}

}  // namespace orv

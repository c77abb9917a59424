#pragma once
// The rules every backend applies the same way, kept free of any toolkit so the fake follows
// them too: the texts for a missing or duplicate window, the origin of a calling page, and
// the checks on a page call's body before any handler sees it.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

// Largest page call (arguments as JSON text) the layer accepts; 40 MiB files travel as Base64.
inline constexpr std::size_t kMaxPageCallBytes = 64u * 1024u * 1024u;
// Most levels of nested arrays and objects in a page call's arguments.
inline constexpr int kMaxPageCallDepth = 256;
// Longest command name and caller address a page call may carry.
inline constexpr std::size_t kMaxCommandNameBytes = 4096;
inline constexpr std::size_t kMaxCallerUrlBytes = 64u * 1024u;

// "no window labelled <label>"
Err no_window(const std::string& label);
// Why a window cannot be created under this label, or nothing when it can.
Status check_new_label(const std::string& label, bool taken);

// scheme://host[:port] of the calling document's address, or "null" (about:, data:).
std::string call_origin_of(std::string_view url);

// The text a call was refused with when one of its parts is larger than its limit.
inline constexpr const char* kPageCallTooLarge = "page call too large";

// A page call's command name and argument text, checked and read: an empty name, arguments
// over the size limit, nested too deeply, not JSON or not an object each get their text.
Result<Json> read_page_call(const std::string& command, std::string_view args_text);
// The same but for the last check: any JSON value passes.
Result<Json> read_page_call_json(const std::string& command, std::string_view args_text);

}  // namespace orv

#pragma once
// Page scripts are built from shared pieces: the calling piece (protocol.js: finding the
// calling functions, postCommand, postDebug, the quiet call), the text cut (text_cut.js:
// ovCutChars, ovCharCount, cuts by code points), optionally the token-channel
// piece (token_channel.js: one awaited answer per token, the conversation probe, the sandbox
// download answers), then the script's own body, all inside one function so nothing leaks
// into the page. Native values enter only through render_script's JSON literals.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded_files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "scripts/script_template.hpp"

namespace orv {

// How a script's postCommand behaves. Each builder writes its script's options beside itself.
struct CallOptions {
  std::optional<std::string> rejection_log;  // console text; none: to the debug log instead
  bool raw_fallback = true;                  // post a raw call when no invoke function exists
  bool resolve_once = false;                 // look the functions up once, at the start
  std::string debug_tag;                     // prefix of the script's debug-log lines
};

Json to_json(const CallOptions& options);

// An embedded piece or script by file name ("protocol.js"); empty when there is none.
std::string_view script_source(std::string_view file_name);

// A hand-off the page keeps across its own reloads: stores the value's JSON text under the
// session-storage key; a page that refuses it logs the failure text, when one is given, to its
// console.
Result<std::string> session_storage_snippet(std::string_view key, const Json& value,
                                            std::string_view failure_log = {});

// The pieces and the body rendered with the values, wrapped in one function.
Result<std::string> build_page_script(std::string_view body_template, const CallOptions& options,
                                      const ScriptValues& values, bool with_token_channel = false);

// The ChatGPT conversation check: probes the conversation up to five times and answers
// store_conversation_check_result with the token and `exists`.
Result<std::string> conversation_check_probe_script(const std::string& conversation_id,
                                                    const std::string& token);

}  // namespace orv

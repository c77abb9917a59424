/*
 * Assembles complete page scripts from embedded pieces and rendered templates. The calling piece
 * is rendered with the options and the body with its own values; the other pieces are added as
 * they stand. The first rendering error is returned in place of a script.
 */
#include "scripts/page_scripts.hpp"

#include "embedded/page_script_files.hpp"

namespace orv {

Json to_json(const CallOptions& o) {
  Json j = Json::object();
  j["rejectionLog"] = optional_json(o.rejection_log);
  j["rawFallback"] = o.raw_fallback;
  j["resolveOnce"] = o.resolve_once;
  j["debugTag"] = o.debug_tag;
  return j;
}

std::string_view script_source(std::string_view file_name) {
  return embedded_text(embedded::page_script_files(), file_name);
}

Result<std::string> session_storage_snippet(std::string_view key, const Json& value,
                                            std::string_view failure_log) {
  ScriptValues values{{"KEY", Json(std::string(key))}, {"VALUE", value}};
  std::string on_failure;
  if (!failure_log.empty()) {
    on_failure = "console.error(__LOG__, error);";
    // LOG is set only together with the text that uses it, since render_script refuses a value
    // whose placeholder is absent.
    values["LOG"] = Json(std::string(failure_log));
  }
  return render_script(
      "(function () { try { window.sessionStorage.setItem(__KEY__, JSON.stringify(__VALUE__)); } catch (error) { " +
          on_failure + " } })();",
      values);
}

Result<std::string> build_page_script(std::string_view body_template, const CallOptions& options,
                                      const ScriptValues& values, bool with_token_channel) {
  // Rendered apart from the body, so each template is checked against its own values and a body
  // need not mention CALL_OPTIONS.
  auto protocol = render_script(script_source("protocol.js"), {{"CALL_OPTIONS", to_json(options)}});
  if (!protocol) return protocol;
  auto body = render_script(body_template, values);
  if (!body) return body;
  std::string script = "(function () {\n";
  script += *protocol;
  script += script_source("text_cut.js");
  if (with_token_channel) script += script_source("token_channel.js");
  script += *body;
  // The leading newline keeps a body that ends in a line comment from swallowing the closing
  // brace.
  script += "\n})();\n";
  return script;
}

Result<std::string> conversation_check_probe_script(const std::string& conversation_id,
                                                    const std::string& token) {
  CallOptions options;
  options.rejection_log = "[Orvanel] provider invoke failed";
  return build_page_script(script_source("conversation_check_probe.js"), options,
                           {{"CONVERSATION_ID", conversation_id}, {"TOKEN", token}},
                           /*with_token_channel=*/true);
}

}  // namespace orv

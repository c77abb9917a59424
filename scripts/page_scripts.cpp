#include "scripts/page_scripts.hpp"

#include "embedded/page_script_files.hpp"

namespace orv {

namespace {

CallOptions logged(std::string text, std::string tag) {
  CallOptions o;
  o.rejection_log = std::move(text);
  o.debug_tag = std::move(tag);
  return o;
}

}  // namespace

std::optional<CallOptions> call_options_for(std::string_view name) {
  if (name == "provider_init_script") {
    CallOptions o;
    o.debug_tag = "[provider-net] ";
    return o;
  }
  if (name == "claude_index_script") {
    return logged("[Orvanel] claude index invoke failed", "[claude-index] ");
  }
  if (name == "chatgpt_index_script") {
    return logged("[Orvanel] provider invoke failed", "[provider-index-script] ");
  }
  if (name == "chatgpt_import_script") {
    return logged("[Orvanel] provider invoke failed", "[provider-import-json] ");
  }
  if (name == "chatgpt_send_bridge_script") return logged("[Orvanel] provider invoke failed", "");
  if (name == "claude_bridge_script") {
    return logged("[Orvanel] claude bridge invoke failed", "[claude-bridge] ");
  }
  if (name == "claude_import_script") {
    return logged("[Orvanel] claude import invoke failed", "[claude-import] ");
  }
  if (name == "claude_artifact_script") {
    CallOptions o = logged("[Orvanel] claude artifact invoke failed", "[claude-artifacts] ");
    o.raw_fallback = false;
    return o;
  }
  if (name == "pending_import_resume_script") {
    CallOptions o = logged("[Orvanel] provider invoke failed", "[provider-import-json] ");
    o.resolve_once = true;
    return o;
  }
  return std::nullopt;
}

Json to_json(const CallOptions& o) {
  Json j = Json::object();
  j["rejectionLog"] = optional_json(o.rejection_log);
  j["rawFallback"] = o.raw_fallback;
  j["resolveOnce"] = o.resolve_once;
  j["debugTag"] = o.debug_tag;
  return j;
}

std::string_view script_source(std::string_view file_name) {
  const auto& files = embedded::page_script_files();
  auto it = files.find(file_name);
  return it == files.end() ? std::string_view() : it->second;
}

Result<std::string> build_page_script(std::string_view body_template, const CallOptions& options,
                                      const ScriptValues& values, bool with_token_channel) {
  auto protocol = render_script(script_source("protocol.js"), {{"CALL_OPTIONS", to_json(options)}});
  if (!protocol) return protocol;
  auto body = render_script(body_template, values);
  if (!body) return body;
  std::string script = "(function () {\n";
  script += *protocol;
  script += script_source("text_cut.js");
  if (with_token_channel) script += script_source("token_channel.js");
  script += *body;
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

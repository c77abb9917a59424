// Reads one request as JSON on standard input and writes the rendered script to standard
// output (exit status 1 and the error text on standard error when rendering fails):
//   {"template": "...", "values": {...}}                     render_script alone
//   {"options": {"rejectionLog": null, "rawFallback": true,
//                "resolveOnce": false, "debugTag": ""},
//    "body": "...", "values": {...}, "tokenChannel": false}  a page script with those calling
//                                                            options (missing ones: defaults)
//   {"probe": {"conversationId": "...", "token": "..."}}     the conversation check
#include <iostream>
#include <iterator>

#include "scripts/page_scripts.hpp"

int main() {
  using orv::Json;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json request = Json::parse(input, nullptr, false);
  if (!request.is_object()) {
    std::cerr << "request is not a JSON object\n";
    return 2;
  }
  orv::ScriptValues values;
  if (request.contains("values")) {
    for (auto it = request["values"].begin(); it != request["values"].end(); ++it) {
      values[it.key()] = it.value();
    }
  }
  orv::Result<std::string> out = std::string();
  if (request.contains("probe")) {
    const Json& p = request["probe"];
    out = orv::conversation_check_probe_script(p.value("conversationId", ""), p.value("token", ""));
  } else if (request.contains("options")) {
    const Json& o = request["options"];
    orv::CallOptions options;
    if (o.contains("rejectionLog") && o["rejectionLog"].is_string()) {
      options.rejection_log = o["rejectionLog"].get<std::string>();
    }
    options.raw_fallback = o.value("rawFallback", true);
    options.resolve_once = o.value("resolveOnce", false);
    options.debug_tag = o.value("debugTag", "");
    out = orv::build_page_script(request.value("body", ""), options, values,
                                 request.value("tokenChannel", false));
  } else {
    out = orv::render_script(request.value("template", ""), values);
  }
  if (!out) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  std::cout << *out;
  return 0;
}

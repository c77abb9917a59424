// Reads one request as JSON on standard input and writes the rendered script to standard
// output (exit status 1 and the error text on standard error when rendering fails):
//   {"template": "...", "values": {...}}                     render_script alone
//   {"script": "<name>", "body": "...", "values": {...},
//    "tokenChannel": false}                                 a page script with that name's
//                                                            calling variant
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
  } else if (request.contains("script")) {
    auto options = orv::call_options_for(request["script"].get<std::string>());
    if (!options) {
      std::cerr << "no calling variant for " << request["script"] << "\n";
      return 2;
    }
    out = orv::build_page_script(request.value("body", ""), *options, values,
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

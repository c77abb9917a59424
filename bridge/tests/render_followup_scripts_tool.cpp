// Reads one request as JSON on standard input and writes the script to standard output (exit
// status 1 and the error text on standard error when building fails):
//   {"script": "cancel", "service", "attemptId" (text or null)}
//   {"script": "edit", "threadId", "oldText", "newText", "nodeId" (text or null)}
#include <iostream>
#include <iterator>

#include "bridge/edit.hpp"
#include "bridge/stop.hpp"
#include "core/json.hpp"

namespace {

std::optional<std::string> opt_text(const orv::Json& r, const char* key) {
  if (!r.contains(key) || r[key].is_null()) return std::nullopt;
  return r[key].get<std::string>();
}

}  // namespace

int main() {
  using orv::Json;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json r = Json::parse(input, nullptr, false);
  if (!r.is_object()) {
    std::cerr << "request is not a JSON object\n";
    return 2;
  }
  orv::Result<std::string> out = orv::fail("unknown script");
  if (r.value("script", "") == "cancel") {
    out = orv::build_cancel_send_script(r.value("service", ""), opt_text(r, "attemptId"));
  } else if (r.value("script", "") == "edit") {
    out = orv::build_chatgpt_edit_script(r.value("threadId", ""), r.value("oldText", ""),
                                         r.value("newText", ""), opt_text(r, "nodeId"));
  }
  if (!out) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  std::cout << *out;
  return 0;
}

// Reads {"token", "ids", "sandboxPath", "messageId"} as JSON on standard input and writes the
// sandbox download script to standard output, so the JavaScript tests run the very text the
// program puts into the page.
#include <iostream>
#include <iterator>

#include "core/json.hpp"
#include "features/sandbox_download.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  orv::Json r = orv::Json::parse(input, nullptr, false);
  if (!r.is_object()) {
    std::cerr << "request is not a JSON object\n";
    return 2;
  }
  auto script = orv::format_sandbox_download_script(r.value("token", orv::Json("")),
                                                    r.value("ids", orv::Json::array()),
                                                    r.value("sandboxPath", orv::Json("")),
                                                    r.value("messageId", orv::Json("")));
  if (!script) {
    std::cerr << script.error() << "\n";
    return 1;
  }
  std::cout << *script;
  return 0;
}

// Writes one of the pending-send page scripts to standard output, for the JavaScript tests
// (tests/pending_bridge.test.mjs):
//   render_pending_bridge resume             the resume script a finished ChatGPT load gets
//   render_pending_bridge cancel <attempt>   the snippet a refused hand-off evaluates
//   render_pending_bridge stop <attempt>     the script a Stop evaluates in the ChatGPT page
//   render_pending_bridge store <json>       the snippet that leaves a pending send
#include <iostream>
#include <string>

#include "bridge/send.hpp"
#include "bridge/stop.hpp"
#include "commands/hosts.hpp"
#include "core/json.hpp"
#include "windows/page_loads.hpp"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "resume") {
    std::string script = orv::pending_bridge_resume_script();
    if (script.empty()) {
      std::cerr << "the pending send resume script is not built in\n";
      return 1;
    }
    std::cout << script;
    return 0;
  }
  if (what == "cancel" && argc > 2) {
    std::cout << orv::pending_bridge_cancel_snippet(argv[2]);
    return 0;
  }
  if (what == "stop" && argc > 2) {
    auto script = orv::build_cancel_send_script("chatgpt", std::string(argv[2]));
    if (!script) return 1;
    std::cout << *script;
    return 0;
  }
  if (what == "store" && argc > 2) {
    auto script = orv::pending_bridge_store_snippet(orv::Json::parse(argv[2]));
    if (!script) return 1;
    std::cout << *script;
    return 0;
  }
  std::cerr << "usage: render_pending_bridge resume | cancel <attempt id> | stop <attempt id> | store <json>\n";
  return 2;
}

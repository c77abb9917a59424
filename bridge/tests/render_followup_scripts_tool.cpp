// Reads one request as JSON on standard input and writes the script to standard output (exit
// status 1 and the error text on standard error when building fails):
//   {"script": "cancel", "service", "attemptId" (text or null)}
//   {"script": "edit", "threadId", "oldText", "newText", "nodeId" (text or null)}
#include "bridge/edit.hpp"
#include "bridge/stop.hpp"
#include "core/json.hpp"
#include "core/tests/render_tool.hpp"

namespace {

orv::Result<std::string> render(const orv::Json& r) {
  using orv::render_tool::optional_text;
  orv::Result<std::string> out = orv::fail("unknown script");
  if (r.value("script", "") == "cancel") {
    out = orv::build_cancel_send_script(r.value("service", ""), optional_text(r, "attemptId"));
  } else if (r.value("script", "") == "edit") {
    out = orv::build_chatgpt_edit_script(r.value("threadId", ""), r.value("oldText", ""),
                                         r.value("newText", ""), optional_text(r, "nodeId"));
  }
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

// Reads one request as JSON on standard input and writes the script to standard output (exit
// status 1 and the error text on standard error when building fails):
//   {"script": "cancel", "service", "attemptId" (text or null)}
//   {"script": "edit", "threadId", "oldText", "newText", "nodeId" (text or null),
//    "position" (integer or null), "conversationId"}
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
    orv::EditRequest e;
    e.thread_id = r.value("threadId", "");
    e.old_text = r.value("oldText", "");
    e.new_text = r.value("newText", "");
    e.message_node_id = optional_text(r, "nodeId");
    if (auto p = r.find("position"); p != r.end() && p->is_number_integer()) e.message_position = p->get<std::int64_t>();
    out = orv::build_chatgpt_edit_script(e, r.value("conversationId", ""));
  }
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

// Reads one request as JSON on standard input and writes a project script to standard output
// (exit status 1 and the error text on standard error when building fails), so the JavaScript
// tests run the very text the program would put into the page:
//   {"script": "workspace_assignment", "threadId", "adoptProjectName" (text or null),
//    "workspaceName", "conversationId"}
//   {"script": "project_assignment", "conversationId", "gizmoId", "threadId"}
//   {"script": "workspace_rename", "workspaceId", "workspaceName", "threadId"}
//   {"script": "conversation_rename", "conversationId", "newTitle"}
//   {"script": "list_native_projects"}
//   {"script": "claude_rename", "remoteThreadId", "newTitle"}
//   {"script": "claude_session_assignment", "workspaceName", "conversationId", "threadId",
//    "existingProjectUuid" (text or null)}
#include "core/json.hpp"
#include "core/tests/render_tool.hpp"
#include "features/project_scripts.hpp"

namespace {

orv::Result<std::string> render(const orv::Json& r) {
  using orv::render_tool::optional_text;
  auto text = [&](const char* key) { return r.value(key, std::string()); };
  std::string which = text("script");
  orv::Result<std::string> out = orv::fail("unknown script " + which);
  if (which == "workspace_assignment") {
    out = orv::workspace_assignment_script(text("threadId"), optional_text(r, "adoptProjectName"),
                                           text("workspaceName"), text("conversationId"));
  } else if (which == "project_assignment") {
    out = orv::project_assignment_script(text("conversationId"), text("gizmoId"),
                                         text("threadId"));
  } else if (which == "workspace_rename") {
    out = orv::workspace_rename_script(text("workspaceId"), text("workspaceName"),
                                       text("threadId"));
  } else if (which == "conversation_rename") {
    out = orv::conversation_rename_script(text("conversationId"), text("newTitle"));
  } else if (which == "list_native_projects") {
    out = orv::list_native_projects_script();
  } else if (which == "claude_rename") {
    out = orv::claude_rename_script(text("remoteThreadId"), text("newTitle"));
  } else if (which == "claude_session_assignment") {
    out = orv::claude_session_assignment_script(text("workspaceName"), text("conversationId"),
                                                text("threadId"),
                                                optional_text(r, "existingProjectUuid"));
  }
  return out;
}

}  // namespace

int main() { return orv::render_tool::run(render); }

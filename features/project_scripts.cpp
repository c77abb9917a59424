/*
 * Joins embedded JavaScript texts into page scripts and runs them in the ChatGPT or Claude web
 * view. Each script function picks a body, its shared pieces and its values, and `build` turns
 * them into one script or an error. Each command first checks that the provider's window exists,
 * then passes the built result to `evaluate`, which checks the page and the build before the view
 * gets anything. No state is kept here, and a good Status means only that the platform took the
 * script.
 */
#include "features/project_scripts.hpp"

#include "core/json.hpp"
#include "embedded/project_script_files.hpp"
#include "scripts/claude_page.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

// The shared pieces a script needs, then its own body, all inside one function. A Claude script
// opens with the Claude API piece.
Result<std::string> build(std::string_view body_file, const char* debug_tag,
                          std::initializer_list<std::string_view> pieces,
                          const ScriptValues& values, bool claude = false) {
  const auto& files = embedded::project_script_files();
  std::string body;
  if (claude) {
    std::string_view api = claude_api_piece();
    if (api.empty()) return fail("claude_api.js is not built in");
    body += api;
  }
  for (auto name : pieces) {
    std::string_view piece = embedded_text(files, name);
    // An empty text counts as missing. Stopping at the first one and naming it keeps a script that
    // lacks one of its helpers from ever reaching a page.
    if (piece.empty()) return fail(std::string(name) + " is not built in");
    body += piece;
  }
  std::string_view own = embedded_text(files, body_file);
  if (own.empty()) return fail(std::string(body_file) + " is not built in");
  body += own;
  // These scripts log and answer through the invoke function only; none posts raw calls.
  CallOptions options;
  options.rejection_log = "[Orvanel] provider invoke failed";
  options.raw_fallback = false;
  options.debug_tag = debug_tag;
  return build_page_script(body, options, values);
}

// The caller has found the web view. The script names the user's conversations and acts through
// the page's own session: it goes only into a page of the provider, and a script that cannot be
// built is not handed over.
Status evaluate(App& app, const char* label, Result<std::string> script) {
  // Wrapping the label in a string_view compares characters, not pointers. Any label other than
  // Claude's is treated as ChatGPT, so a third provider would need its own case here.
  const char* service = std::string_view(label) == kClaudeLabel ? kClaudeService : kChatgptService;
  // The script was built as this call's argument, so it may already hold an error. The page check
  // still comes first: when both fail, the caller hears about the page.
  if (auto on = require_service_page(app.platform, app.hosts, service); !on) return on;
  if (!script) return std::move(script).take_error();
  return app.platform.eval_script(label, *script);
}

// The header quotes both texts as part of the commands' contract, so a change here needs the same
// change there.
constexpr const char* kNoChatgpt = "ChatGPT webview not found";
constexpr const char* kNoClaude = "claude-service not found";

}  // namespace

// `adopt_name` may be absent and goes through `optional_json`, while `fallback_name` is always a
// plain string. The script therefore gets both and does the choosing itself.
Result<std::string> workspace_assignment_script(const std::string& thread_id,
                                                const std::optional<std::string>& adopt_name,
                                                const std::string& fallback_name,
                                                const std::string& conversation_id) {
  return build("chatgpt_workspace_assignment.js", "[workspace-assign] ", {"page_text.js"},
               {{"THREAD_ID", thread_id},
                {"ADOPT_NAME", optional_json(adopt_name)},
                {"FALLBACK_NAME", fallback_name},
                {"CONVERSATION_ID", conversation_id}});
}

// All three parameters are strings of the same type, so the compiler will not notice two swapped
// ids.
Result<std::string> project_assignment_script(const std::string& conversation_id,
                                              const std::string& project_id,
                                              const std::string& thread_id) {
  return build(
      "chatgpt_project_assignment.js", "[assign-project] ", {},
      {{"CONVERSATION_ID", conversation_id}, {"PROJECT_ID", project_id}, {"THREAD_ID", thread_id}});
}

Result<std::string> workspace_rename_script(const std::string& project_id,
                                            const std::string& new_name,
                                            const std::string& thread_id) {
  return build("chatgpt_workspace_rename.js", "", {},
               {{"PROJECT_ID", project_id}, {"NEW_NAME", new_name}, {"THREAD_ID", thread_id}});
}

Result<std::string> conversation_rename_script(const std::string& conversation_id,
                                               const std::string& new_title) {
  return build("chatgpt_conversation_rename.js", "", {},
               {{"CONVERSATION_ID", conversation_id}, {"NEW_TITLE", new_title}});
}

// Takes no values, so every call builds the same script.
Result<std::string> list_native_projects_script() {
  return build("chatgpt_list_projects.js", "", {}, {});
}

Result<std::string> claude_rename_script(const std::string& remote_thread_id,
                                         const std::string& new_title) {
  // The Claude scripts take a single PAYLOAD object instead of one value per name, so a new field
  // is added to this object and not to the list given to `build`.
  Json payload = Json::object();
  payload["remoteThreadId"] = remote_thread_id;
  payload["newTitle"] = new_title;
  // The joined order is the Claude API piece, then page_text.js, then the body, so the body can
  // use what the two before it define.
  return build("claude_rename.js", "[claude-rename] ", {"page_text.js"}, {{"PAYLOAD", payload}},
               /*claude=*/true);
}

Result<std::string> claude_session_assignment_script(
    const std::string& workspace_name, const std::string& conversation_id,
    const std::string& thread_id, const std::optional<std::string>& existing_project_uuid) {
  Json payload = Json::object();
  payload["workspaceName"] = workspace_name;
  payload["conversationId"] = conversation_id;
  payload["threadId"] = thread_id;
  // The key is set even when no project is known, so the payload has the same four keys on every
  // call.
  payload["existingProjectUuid"] = optional_json(existing_project_uuid);
  return build("claude_session_assignment.js", "[claude-assign] ", {"page_text.js"},
               {{"PAYLOAD", payload}}, /*claude=*/true);
}

// Moves a conversation into the project of a workspace; the workspace's name serves as the
// script's fallback name.
Status run_workspace_assignment(App& app, const std::string& workspace_name,
                                const std::string& conversation_id, const std::string& thread_id,
                                const std::optional<std::string>& adopt_project_name) {
  if (!app.platform.has_window(kChatgptLabel)) return fail(kNoChatgpt);
  // The builder takes its arguments in another order than this command: thread, adopted name,
  // workspace name, conversation. Three of them are plain strings, so a slip here would compile.
  return evaluate(
      app, kChatgptLabel,
      workspace_assignment_script(thread_id, adopt_project_name, workspace_name, conversation_id));
}

Status assign_conversation_to_project(App& app, const std::string& conversation_id,
                                      const std::string& gizmo_id, const std::string& thread_id) {
  // `evaluate` relies on this check having been made. Returning here also means that no script is
  // built for a window that does not exist.
  if (!app.platform.has_window(kChatgptLabel)) return fail(kNoChatgpt);
  // `gizmo_id` is what the script receives as PROJECT_ID.
  return evaluate(app, kChatgptLabel,
                  project_assignment_script(conversation_id, gizmo_id, thread_id));
}

Status run_workspace_rename(App& app, const std::string& workspace_id,
                            const std::string& workspace_name, const std::string& thread_id) {
  if (!app.platform.has_window(kChatgptLabel)) return fail(kNoChatgpt);
  // `workspace_id` is passed as the script's PROJECT_ID, so callers must give the id the provider
  // knows the project by.
  return evaluate(app, kChatgptLabel,
                  workspace_rename_script(workspace_id, workspace_name, thread_id));
}

Status run_rename_conversation(App& app, const std::string& conversation_id,
                               const std::string& new_title) {
  if (!app.platform.has_window(kChatgptLabel)) return fail(kNoChatgpt);
  return evaluate(app, kChatgptLabel, conversation_rename_script(conversation_id, new_title));
}

// The Status tells whether the script was handed over; the projects themselves are not in the
// return value.
Status list_native_projects(App& app) {
  if (!app.platform.has_window(kChatgptLabel)) return fail(kNoChatgpt);
  return evaluate(app, kChatgptLabel, list_native_projects_script());
}

Status rename_claude_conversation(App& app, const std::string& remote_thread_id,
                                  const std::string& new_title) {
  // The window check and `evaluate` must name the same label, because `evaluate` derives the
  // service whose page it requires from that label.
  if (!app.platform.has_window(kClaudeLabel)) return fail(kNoClaude);
  return evaluate(app, kClaudeLabel, claude_rename_script(remote_thread_id, new_title));
}

Status run_claude_session_assignment(App& app, const std::string& workspace_name,
                                     const std::string& conversation_id,
                                     const std::string& thread_id,
                                     const std::optional<std::string>& existing_project_uuid) {
  if (!app.platform.has_window(kClaudeLabel)) return fail(kNoClaude);
  // Here the arguments keep the command's own order, unlike in `run_workspace_assignment`.
  return evaluate(app, kClaudeLabel,
                  claude_session_assignment_script(workspace_name, conversation_id, thread_id,
                                                   existing_project_uuid));
}

}  // namespace orv

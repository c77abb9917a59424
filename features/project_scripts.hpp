#pragma once
// The page scripts that carry the workspace's folders over to the providers: ChatGPT projects
// (assign, adopt or create, move, rename, list) and Claude projects and conversation names. Each
// command hands its script to the provider's web view and answers at once; what the script achieves
// comes back only through the commands it calls (the workspace writers, the assignment answer, the
// debug log). Values enter the scripts only as JSON literals.
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {

// --- the scripts ---
Result<std::string> workspace_assignment_script(const std::string& thread_id,
                                                const std::optional<std::string>& adopt_name,
                                                const std::string& fallback_name,
                                                const std::string& conversation_id);
Result<std::string> project_assignment_script(const std::string& conversation_id,
                                              const std::string& project_id,
                                              const std::string& thread_id);
Result<std::string> workspace_rename_script(const std::string& project_id,
                                            const std::string& new_name,
                                            const std::string& thread_id);
Result<std::string> conversation_rename_script(const std::string& conversation_id,
                                               const std::string& new_title);
Result<std::string> list_native_projects_script();
Result<std::string> claude_rename_script(const std::string& remote_thread_id,
                                         const std::string& new_title);
Result<std::string> claude_session_assignment_script(
    const std::string& workspace_name, const std::string& conversation_id,
    const std::string& thread_id, const std::optional<std::string>& existing_project_uuid);

// --- the commands: "ChatGPT webview not found" / "claude-service not found" without the provider's
// web view (none is created here), else the platform's error when the script is refused ---
Status run_workspace_assignment(App& app, const std::string& workspace_name,
                                const std::string& conversation_id, const std::string& thread_id,
                                const std::optional<std::string>& adopt_project_name);
Status assign_conversation_to_project(App& app, const std::string& conversation_id,
                                      const std::string& gizmo_id, const std::string& thread_id);
Status run_workspace_rename(App& app, const std::string& workspace_id,
                            const std::string& workspace_name, const std::string& thread_id);
Status run_rename_conversation(App& app, const std::string& conversation_id,
                               const std::string& new_title);
Status list_native_projects(App& app);
Status rename_claude_conversation(App& app, const std::string& remote_thread_id,
                                  const std::string& new_title);
Status run_claude_session_assignment(App& app, const std::string& workspace_name,
                                     const std::string& conversation_id,
                                     const std::string& thread_id,
                                     const std::optional<std::string>& existing_project_uuid);

}  // namespace orv

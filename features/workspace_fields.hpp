#pragma once
// A thread's workspace (its provider project folder): the project id, its name and whether it
// was created for the thread or adopted, kept on the thread's row, and the answer an
// assignment script sends when it is done.
#include <filesystem>
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "core/local_store.hpp"
#include "core/result.hpp"

namespace orv {

// The threads a caller may write: the workspace window any (no service), a provider window only
// those of its own service; any other window none.
Result<std::optional<std::string>> caller_service_scope(const CallOrigin& from);

// Null for a thread without the value and for an id no thread has.
Result<std::optional<std::string>> get_workspace_id(const ReadStore& store,
                                                    const std::string& thread_id);
Result<std::optional<std::string>> get_workspace_name(const ReadStore& store,
                                                      const std::string& thread_id);

// Store the value exactly as given. A blank thread id is refused before anything else, then a
// bad origin, both before the store is opened. With `only_service`, a thread of another
// service (or none at all) is refused and nothing changes; without it an unknown thread id
// succeeds and changes nothing.
Status set_workspace_id(const std::filesystem::path& db_path, const std::string& thread_id,
                        const std::string& workspace_id,
                        const std::optional<std::string>& only_service = std::nullopt);
Status set_workspace_name(const std::filesystem::path& db_path, const std::string& thread_id,
                          const std::string& workspace_name,
                          const std::optional<std::string>& only_service = std::nullopt);
// `origin` is "created" or "adopted", byte for byte.
Status set_workspace_origin(const std::filesystem::path& db_path, const std::string& thread_id,
                            const std::string& origin,
                            const std::optional<std::string>& only_service = std::nullopt);

// "[workspace] assignment done for thread <id> workspace_id=<id> success=<bool>
// native_title=None|Some("<escaped title>")".
std::string workspace_assignment_log_line(const std::string& thread_id,
                                          const std::string& workspace_id, bool success,
                                          const std::optional<std::string>& native_title);

// Writes the log line and emits "workspace-assignment-done"; stores nothing. With
// `only_service`, the thread must be one of that service, else nothing is logged or emitted.
Status workspace_assignment_done(App& app, const std::string& thread_id,
                                 const std::string& workspace_id, bool success,
                                 const std::optional<std::string>& native_title,
                                 const std::optional<std::string>& only_service = std::nullopt);

}  // namespace orv

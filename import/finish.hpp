#pragma once
// The import command: a page script hands over a whole captured provider conversation; it is
// judged against the stored copy (decision.hpp) and applied (apply.hpp), with one status event.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "commands/events.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "import/apply.hpp"
#include "import/decision.hpp"

namespace orv {

inline constexpr const char* kImportDebugFileName = "last-provider-import-debug.json";

struct ImportEnv {
  std::filesystem::path database_path;
  BranchSwitchStore* approvals = nullptr;
  MsClock clock;                                           // now_ms in the program
  std::function<void(const ImportStatusPayload&)> emit;   // "provider-import-status"
  // The same event in its failure form (service, conversation, message), for an import that
  // ends with an error before its outcome told the page anything.
  std::function<void(const std::string&, const std::string&, const std::string&)> emit_failed;
  RebuildProbe probe;                                      // may be empty
};

// The debug capture beside the database: {capturedAt, debug, remoteThreadId, service},
// pretty-printed. Skipped without a folder; a failure to write is ignored.
void write_import_debug_capture(const std::filesystem::path& database_path, std::int64_t captured_at,
                                const ImportRequest& request);

// Steps after the connection is open and the time read: decide, apply, emit.
Result<ThreadRecord> run_provider_import(Db& db, const ImportRequest& request, std::int64_t now,
                                         ImportEnv& env);

// The whole command. Only the window of the named service may import into it (caller_service
// is the calling window's service, none for any other window). Every other error ends with the
// failure event, so the page that asked is told at once.
Result<ThreadRecord> finish_provider_thread_import(const std::optional<std::string>& caller_service,
                                                   const ImportRequest& request, ImportEnv& env);

}  // namespace orv

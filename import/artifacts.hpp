#pragma once
// The artifact archive: every artifact source extracted from a provider page, kept per thread
// apart from the turns so that it survives imports, and re-applied onto the matching replies
// after each import and hand-over. A turn's own artifact is never overwritten.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inputs.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// Insert or replace one row keyed by thread, node id and the first 120 characters of the
// collapsed text. A failed write is dropped.
void archive_provider_artifact(Db& db, const std::string& thread_id, const std::string& node_id,
                               std::string_view text, const std::string& artifact_type,
                               const std::string& artifact_source);

// Gives each archived artifact to the thread's first assistant turn with its node id, else
// whose collapsed text and the archived prefix agree on their first 50 characters (at least 8
// on both sides), when that turn has no artifact yet. Runs inside the caller's transaction, if
// any; never fails (0 or a partial count). Answers the turn rows updated.
std::uint32_t reapply_archived_artifacts(Db& db, const std::string& thread_id);

// A stored turn carrying an artifact, as the import archives it before a rebuild.
struct ArtifactTurnRow {
  std::string node_id;  // '' when none
  std::string text;     // '' when the raw JSON has none
  std::string artifact_type;
  std::string artifact_source;
};
DbResult<ArtifactTurnRow> import_turn_from_row(const Stmt& row);

// The thread's turns with both an artifact source and type. A row that does not read as four
// texts is passed over; any failure of the listing itself is the error, since a rebuild that
// went on with a cut-short list would delete the artifacts it left out.
Result<std::vector<ArtifactTurnRow>> list_artifact_turns(Db& db, const std::string& thread_id);
// Lists and archives them; answers how many were archived.
Result<std::size_t> archive_artifact_turns(Db& db, const std::string& thread_id);

using DbOpener = std::function<DbResult<Db>()>;
using ArtifactsUpdatedEmitter = std::function<void(const std::string& thread_id)>;

// The hand-over from a page script. Only the window of the named service may hand over (the
// caller's service, none for any other window); the thread of that conversation takes the
// artifacts whose trimmed source has at least 20 bytes, then its whole archive is re-applied
// and `emit` is told the thread when a turn changed. Answers the turns updated; no thread is 0.
Result<std::uint32_t> attach_provider_artifacts(const std::optional<std::string>& caller_service,
                                                const std::string& service,
                                                const std::string& remote_thread_id,
                                                const std::vector<ProviderArtifactInput>& artifacts,
                                                const DbOpener& open,
                                                const ArtifactsUpdatedEmitter& emit);

}  // namespace orv

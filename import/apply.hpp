#pragma once
// What each import outcome does, each with its writes (thread row, turns, sends, audit) in one
// transaction: the rebuild of the thread's turns from the capture (keeping local-only
// turns, cached images and archived artifacts, then confirming the thread's sends), the
// confirmation and append on a larger stored copy, the repair of a bridged reply; a rejection
// or a deferral writes nothing. Each ends with its one status event.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/events.hpp"  // ImportStatusPayload
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "import/audit.hpp"
#include "import/cached_images.hpp"
#include "import/decision.hpp"
#include "import/pending.hpp"

namespace orv {

// Points of the rebuild a watcher can be told of (tests kill the writer there).
enum class RebuildPoint { begun, deleted, inserted, captured_all, committed };
using RebuildProbe = std::function<void(RebuildPoint point, std::size_t rows)>;

struct ApplyEnv {
  MsClock clock;       // the audit's time
  RebuildProbe probe;  // may be empty
  // The sends a start left waiting for this sync, judged before (sends_awaiting_sync): an
  // accepted capture settles them with its other writes.
  std::vector<SendAwaitingSync> awaiting;
};

// The event to send (before answering) and the command's answer. A rejection has both; a
// failure before the outcome's end has no event.
struct ImportFinish {
  std::optional<ImportStatusPayload> event;
  Result<ThreadRecord> answer;
};

// The message of the replace and the preserve outcomes, naming the thread's own provider.
std::string refreshed_message(std::int64_t written, const std::string& service);
// The words a picture-only turn is stored with while its pictures could not be fetched.
std::string picture_not_fetched_text(const std::string& service);
std::string preserved_message(std::int64_t stored, const std::string& service, std::int64_t received);

// Of the local-only turns a rebuild would keep, the bridged replies (an attempt id, role
// assistant) whose question the capture holds with a reply after it are left out: the capture
// carries that exchange's final reply, and keeping the local copy too would duplicate it.
Result<std::vector<PendingLocalTurn>> without_replies_the_capture_completes(
    Db& db, const std::string& thread_id, std::vector<PendingLocalTurn> kept,
    const std::vector<ProviderImportTurnInput>& turns);

// Deletes the thread's turns and writes the capture's (then the kept local-only turns, then
// the archive re-applied) between BEGIN IMMEDIATE and COMMIT; any failure rolls back, so the
// stored turns are the old ones or the new ones, and the connection holds no lock after.
// Answers the captured turns written; `kept_pictures`, when given, is set to how many of them
// are picture-only turns the capture brought without pictures and that keep their stored ones;
// `kept_partly` to how many turns the page fetched only part of the pictures of (its debug
// object's "picturesNotFetchedByNode") kept stored ones beside them.
// `gather`, when given, runs first inside the transaction and adds to the images and the kept
// turns what it reads there.
// `finishing`, when given, runs last inside the transaction (the outcome's other writes).
using RebuildGather = std::function<Status(CachedImageQueue& images, std::vector<PendingLocalTurn>& kept)>;
using RebuildFinishing = std::function<Status()>;
Result<std::size_t> rebuild_thread_turns(Db& db, const ImportRequest& request, const ImportContext& context,
                                         CachedImageQueue images, std::vector<PendingLocalTurn> kept,
                                         const RebuildProbe& probe, const RebuildGather& gather = {},
                                         std::size_t* kept_pictures = nullptr,
                                         const RebuildFinishing& finishing = {},
                                         std::size_t* kept_partly = nullptr);

ImportFinish apply_import(Db& db, const ImportRequest& request, const ImportDecision& decision,
                          const ApplyEnv& env);

}  // namespace orv

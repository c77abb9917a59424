#pragma once
// The small readings an import and the thread index decide on: how many turns a thread holds,
// whether a send for it is still live, which thread a provider conversation belongs to, the
// newest stored provider node, and the stored thread itself. Each prepares its statement for
// the one use, on the caller's connection; no reading writes anything.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// A send last touched this long before the import began no longer holds the import back.
inline constexpr std::int64_t kInFlightWindowMs = 240000;

DbResult<std::int64_t> count_thread_turns(Db& db, const std::string& thread_id);
// Attempts of the thread in local_pending, sending, accepted or streaming updated after the
// lower bound.
DbResult<std::int64_t> count_in_flight_send_attempts(Db& db, const std::string& thread_id,
                                                     std::int64_t updated_after_ms);

// What an import counts before it decides. A count that cannot be read ends the import with
// its error: read as 0, it would pass the shrink guard and the deferral.
struct ImportCounts {
  std::int64_t stored_turns = 0;
  std::int64_t in_flight_attempts = 0;
};
Result<ImportCounts> read_import_counts(Db& db, const std::string& thread_id,
                                        std::int64_t import_started_ms);

// Service and conversation id compared exactly; no row is the no-rows error.
DbResult<std::string> find_thread_id_by_remote(Db& db, const std::string& service,
                                               const std::string& remote_thread_id);

// The "sourceNodeId" of the thread's newest turn that has a non-empty one (ties: greater id).
Result<std::optional<std::string>> latest_source_node_id(Db& db, const std::string& thread_id);
// Up to two (node id, role) pairs of those turns, newest first.
Result<std::vector<std::pair<std::string, std::string>>> latest_source_node_roles(
    Db& db, const std::string& thread_id);

// The thread a session transition moved the conversation into, if any.
DbResult<std::optional<std::string>> find_chained_thread_id(Db& db, const std::string& service,
                                                            const std::string& remote_thread_id);
DbResult<ThreadRecord> load_thread_by_id(Db& db, const std::string& thread_id);
DbResult<ThreadRecord> load_thread_by_remote(Db& db, const std::string& service,
                                             const std::string& remote_thread_id);

// Merges one listed provider conversation into the threads: a chained conversation answers its
// thread untouched; otherwise the row is inserted or updated (a user's or real title kept
// against a "Cached thread " placeholder) and read back. With keep_stored_time a stored row keeps
// its last_updated: a visit to a conversation is no news of it.
Result<ThreadRecord> upsert_indexed_thread(Db& db, const std::string& service,
                                           const std::string& remote_thread_id,
                                           const std::string& title, std::int64_t last_updated,
                                           const std::optional<std::string>& project_name,
                                           bool keep_stored_time = false);

}  // namespace orv

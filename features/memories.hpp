#pragma once
// A thread's memories (notes, schemas, code and other snippets kept with it), the named
// collections copied from them, and the suggestions the user dismissed. Each call opens its own
// connection to the store at db_path and answers a record or an error text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "features/ms_clock.hpp"

namespace orv {

// "mem_<ms>_" and the first 12 hex digits of the SHA-1 of "thread:ms:content".
std::string memory_id(const std::string& thread_id, std::int64_t ms, const std::string& content);
// "memc_<ms>_" and the first 12 hex digits of the SHA-1 of "name:ms:index:content".
std::string collection_memory_id(const std::string& name, std::int64_t ms, std::size_t index,
                                 const std::string& content);

// Columns id, thread_id, category, label, content, created_at, source_ms, collection_name.
DbResult<MemoryRecord> memory_from_row(const Stmt& row);

// Stores the memory as given (nothing trimmed) and answers it as built. When another memory
// made in the same millisecond already holds the id, "_2", "_3", ... follows it.
Result<MemoryRecord> add_memory(const std::filesystem::path& db_path, const std::string& thread_id,
                                const std::string& category,
                                const std::optional<std::string>& label,
                                const std::string& content,
                                const std::optional<std::int64_t>& source_ms,
                                const MsClock& clock = system_ms_clock());
// The label is always replaced (none clears it); the source time only when one is given.
Status update_memory(const std::filesystem::path& db_path, const std::string& memory_id,
                     const std::string& category, const std::optional<std::string>& label,
                     const std::string& content, const std::optional<std::int64_t>& source_ms);
Status delete_memory(const std::filesystem::path& db_path, const std::string& memory_id);
// The thread's own memories (no collection copies), by category, then oldest first.
Result<std::vector<MemoryRecord>> list_memories(const ReadStore& store,
                                                const std::string& thread_id);

// --- collections ---

// Replaces the collection named `name` (trimmed) by copies of the thread's own memories and
// answers how many were copied; 0 removes the collection. All or nothing: a failure keeps the
// collection as it was.
Result<std::int64_t> save_thread_memories_as_collection(const std::filesystem::path& db_path,
                                                        const std::string& thread_id,
                                                        const std::string& name,
                                                        const MsClock& clock = system_ms_clock());
// The members of the collection of exactly that name (not trimmed).
Result<std::vector<MemoryRecord>> list_collection_memories(const ReadStore& store,
                                                           const std::string& name);
// Every collection, the one whose newest member was created last first.
Result<std::vector<MemoryCollectionSummary>> list_memory_collections(
    const ReadStore& store);

// --- dismissed suggestions ---

// Records the hash for the thread; the first dismissal's time stays.
Status dismiss_memory_suggestion(const std::filesystem::path& db_path,
                                 const std::string& thread_id, const std::string& content_hash,
                                 const MsClock& clock = system_ms_clock());
Result<std::vector<std::string>> list_memory_suggestion_dismissals(
    const ReadStore& store, const std::string& thread_id);

}  // namespace orv

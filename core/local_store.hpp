#pragma once
// The local store in a data folder, as start-up opens it and as every caller reaches it.
// Core functions over the store open their own connection: one that writes takes the database
// file's path and opens it with open_store, one that only reads takes a ReadStore; none keeps
// a path of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/db_file.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

inline constexpr const char* kDatabaseFileName = "orvanel.sqlite";

// "<folder>/orvanel.sqlite".
std::filesystem::path local_store_path(const std::string& data_dir);

// Null when a new file can be made in the folder; else "the data folder {dir} cannot be
// written: {reason}".
Status check_data_folder_writable(const std::string& data_dir);

// Start-up's store steps, in order: creates the folder (owner-only, with missing parents; an
// existing one left open by an earlier version is tightened), refuses a folder it cannot write
// in, finishes or undoes a restore a
// crash cut short, replaces a malformed or missing database by the newest valid backup, refreshes today's backup slot
// (reporting its own failures), then creates or migrates the schema and repairs interrupted
// sends. The first failure ends it with its text.
Status open_local_store(const std::string& data_dir);

// The same steps one at a time, for a start-up that shows the workspace meanwhile: the folder
// (made, tightened, writable), the check (restore, and the day's copy after an end that was not
// clean), the set-up (schema and repair; answers how many rows the repair changed). The check
// reads every page of the file only when the last run did not end cleanly (store_file.hpp:
// note_store_closed) or when the file changed since; else it reads the file's structure and
// leaves the day's copy owed (daily_backup_due_at) to copy_store_for_the_day_at, which the
// program runs beside the user's work and open_local_store before the set-up.
Status prepare_local_store_folder(const std::string& data_dir);
Status check_local_store(const std::filesystem::path& db_path);
Result<std::int64_t> set_up_local_store(const std::filesystem::path& db_path);

// Whether the store may be read before its check: a regular file with the database header,
// no journal or WAL beside it that a crash could have left, and a schema that set-up would
// not change. Reads a few pages only.
bool store_readable_before_check(const std::filesystem::path& db_path);

// The file at the path (device and inode); a restore puts another one in its place.
struct StoreFileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const StoreFileIdentity&) const = default;
};
std::optional<StoreFileIdentity> store_file_identity(const std::filesystem::path& db_path);


}  // namespace orv

namespace orv {

// A write that names a row the store does not hold is refused with the row's own word and
// stores nothing: a page can still show a row that a restore or a delete has since removed.
inline constexpr const char* kThreadNotFound = "thread not found";
inline constexpr const char* kTurnNotFound = "turn not found";
inline constexpr const char* kMemoryNotFound = "memory not found";

// Null when the store holds the thread; else kThreadNotFound or the database error's text.
Status require_thread(Db& db, const std::string& thread_id);
// After an UPDATE or DELETE of one row by its id: the refusal when the statement touched none.
Status require_changed(const Db& db, const char* refusal);

}  // namespace orv

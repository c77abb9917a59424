#pragma once
// The database file as a file: where it is, connections to it, whether a file is a usable
// database, the restore of a malformed one at start-up and the three rotating daily copies.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// A fresh read-write connection to the database file; the file is created private when it is
// missing.
DbResult<Db> open_db_at(const std::filesystem::path& path);

// The first 16 bytes are "SQLite format 3" and a zero byte.
bool has_sqlite_header(const std::filesystem::path& path);
// Header, a read-only connection and "PRAGMA quick_check(1)" answering "ok".
bool is_valid_sqlite_file(const std::filesystem::path& path);

// Start-up: replaces a malformed database by the newest valid backup. A hot journal or WAL
// left by a crash is recovered first, so an interrupted write is never taken for damage.
Status restore_database_if_invalid_at(const std::filesystem::path& db_path);

// The file operations the restore uses, each answering 0 or an errno; tests replace one to
// fail a chosen step.
struct RestoreFileOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
RestoreFileOps default_restore_file_ops();
Status restore_database_if_invalid_at(const std::filesystem::path& db_path,
                                      const RestoreFileOps& ops);

// Start-up: refreshes today's slot file in "backups"; reports on standard output only.
void backup_database_daily_at(const std::filesystem::path& db_path, std::int64_t now_ms);

// UTC day number of a millisecond time (0 before the epoch).
std::int64_t day_number(std::int64_t ms);

// Creates the folder and its missing parents, owner-only (0700) on Linux.
Status create_private_directories(const std::filesystem::path& dir);
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace orv

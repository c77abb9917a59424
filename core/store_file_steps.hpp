#pragma once
// What the store file's parts share (the check, the restore, the backups and the day's copy):
// plain file steps that never follow a link they should not and report an errno, not a text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <system_error>
#include <vector>

#include "core/store_file.hpp"

namespace orv::file_steps {

namespace fs = std::filesystem;

// A line on standard output (a trailing line break dropped).
void print_line(std::string_view line);
// Standard output and the debug log of the folder.
void log_line(const fs::path& dir, const std::string& line);
bool exists_no_follow(const fs::path& p);
fs::path with_suffix(const fs::path& p, const char* suffix);
// Best effort: makes a rename in the folder durable.
void sync_dir(const fs::path& dir);
// Flushes a file's pages to disk (before a rename makes it the one that counts); the errno
// when that fails.
bool sync_file(const fs::path& path, int* err);

// Copies a file into a new owner-only file (an existing one is replaced) and flushes it to
// disk. Answers the number of bytes copied, or the errno.
struct CopyOutcome {
  bool ok = false;
  int err = 0;
  std::uint64_t bytes = 0;
};
CopyOutcome copy_private(const fs::path& from, const fs::path& to);
// The same of the store, read through SQLite's own file in one read transaction: a copy of one
// commit, and no descriptor of ours whose close would drop the locks of the store's connections.
CopyOutcome copy_store_private(const fs::path& db_path, const fs::path& to);
bool rename_ok(const fs::path& from, const fs::path& to, int* err = nullptr);
void remove_quietly(const fs::path& p);
// The whole of a small regular file; empty when it cannot be read.
std::string read_small_file(const fs::path& p);

struct MTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator>=(const MTime& o) const { return sec != o.sec ? sec > o.sec : nsec >= o.nsec; }
};
// The UNIX epoch when the time cannot be read.
MTime modification_time(const fs::path& p);

bool starts_with(const std::string& s, std::string_view prefix);
bool ends_with(const std::string& s, std::string_view suffix);

// Entries of a folder whose names pass the test, in listing order; nothing when unlistable.
template <class Pred>
std::vector<fs::path> list_matching(const fs::path& dir, Pred pred) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (pred(name)) out.push_back(it->path());
  }
  return out;
}

inline constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

bool is_busy_code(int extended_code);
bool is_busy(const DbError& e);

// What stands at the database path.
enum class DbEntry {
  Missing,      // nothing at all
  Dangling,     // a link to nothing
  Empty,        // a regular file of zero bytes: nothing was ever written into it
  Regular,      // a file to check
  NotRegular,   // a FIFO, a folder, a device, a socket
};
DbEntry db_entry(const fs::path& p);
bool holds_nothing(DbEntry e);

// Every page read ("PRAGMA quick_check(1)" answering "ok"), or, when `every_page` is false, the
// cheap form: the file opens and its list of tables reads (a few pages).
SqliteFileCheck check_sqlite_pages(const fs::path& path, int busy_ms, bool every_page);

// "; free some space, then start Orvanel again" when the error is a full disk, else nothing.
std::string full_disk_hint(int err);

// "orvanel.sqlite.closed" beside the store: the clean end's note.
fs::path closed_note_path(const fs::path& db_path);

// The restore's steps (store_restore.cpp), which the check calls.
std::vector<fs::path> restore_candidates(const fs::path& db_path);
Status finish_interrupted_restore(const fs::path& db_path, const RestoreFileOps& ops);
// Copies the newest valid backup in place of the database. `replaced` is whatever stands at
// the path (moved aside and kept), or nothing.
Status restore_newest_backup(const fs::path& db_path, const RestoreFileOps& ops,
                             const std::vector<fs::path>& candidates, bool replaced);

// The backups' shared steps (store_backups.cpp), which the day's copy takes too.
// Today's slot when it is still to be filled; none when the database is missing or has no
// header (said on standard output), the folder cannot be made (reported) or the slot was
// written today. Copies a quit or a kill cut short go first.
std::optional<fs::path> day_slot_to_fill(const fs::path& db_path, std::int64_t now);
// Where the copy of `copied` goes: the slot, unless the slot holds rows that the copy lacks with
// no deletes to explain it.
fs::path day_copy_target(const fs::path& db_path, const fs::path& copied, const fs::path& slot_path,
                         std::int64_t today);
// Reads and removes the note of a day's copy a quit cut short; one of an earlier day is told to
// the workspace once.
void take_day_copy_cut_note(const fs::path& db_path, std::int64_t today);
// Standard output, the debug log, and once a day the workspace.
void report_backup_failure(const fs::path& db_path, std::int64_t today, const std::string& reason);

}  // namespace orv::file_steps

#pragma once
// The database file as a file: whether a file is a usable database (connections to it and the
// first facts about a file are in core/db_file.hpp), the restore of a malformed one at start-up
// and the three rotating daily copies. One question a source file: the file itself
// (store_file.cpp), the start-up check (store_check.cpp), the restore (store_restore.cpp), the
// backups (store_backups.cpp) and the day's copy beside the work (day_copy.cpp); what they share
// is store_file_steps.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/db_file.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {


// Header, a read-only connection and "PRAGMA quick_check(1)" answering "ok".
bool is_valid_sqlite_file(const std::filesystem::path& path);


// The store passes its check, or fails it only for pages no table links to (a repair that took
// the search index out and could not vacuum leaves them): every row can still be read.
bool holds_only_unlinked_pages(Db& db);

// The same check with a third answer: another connection holds a lock, which says nothing
// about damage. busy_ms is how long the check waits for the lock.
enum class SqliteFileCheck { Valid, Invalid, Locked };
SqliteFileCheck check_sqlite_file(const std::filesystem::path& path, int busy_ms = 5000);

// Start-up: replaces a malformed database by the newest valid backup. A hot journal or WAL
// left by a crash is recovered first, so an interrupted write is never taken for damage; a
// database locked by another process is waited for and, when the lock stays, start-up ends
// with an "in use" error and the file is left alone. A restore that a crash interrupted is
// finished or undone first. A missing database (no file, an empty file, a link to nothing)
// beside a valid backup is restored from it. Every restore is logged and recorded
// (restore_notice.hpp). A FIFO or any other non-regular file at the path is refused.
Status restore_database_if_invalid_at(const std::filesystem::path& db_path);

// The file operations the restore uses, each answering 0 or an errno; tests replace one to
// fail a chosen step.
struct RestoreFileOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // How long start-up waits in all for another process's lock on the database.
  int lock_wait_ms = 15000;
  // Called each time the check finds the database locked (a test releases its lock here).
  std::function<void()> on_locked;
  // False when the file is known to stand as a clean close left it (take_store_closed_note):
  // the check then reads its structure, not every page of it.
  bool read_every_page = true;
  // The room left on the store's disk, in bytes (a repair asks before it changes anything).
  std::function<std::uint64_t(const std::filesystem::path& dir)> free_bytes;
};
RestoreFileOps default_restore_file_ops();
Status restore_database_if_invalid_at(const std::filesystem::path& db_path,
                                      const RestoreFileOps& ops);

// Every page of a store a connection of this run met damage in, read at once ("PRAGMA
// quick_check(1)"): the sentence that tells the user what the full check found and what to do.
// Empty when `stop` ended the read first.
std::string check_after_damage_text(const std::filesystem::path& db_path, const std::function<bool()>& stop = {});

// A run that ends cleanly notes the file as it leaves it (device, inode, size, modification
// time) in "orvanel.sqlite.closed" beside it; nothing is noted while a journal or WAL says a
// write is on its way.
void note_store_closed(const std::filesystem::path& db_path);
// Reads and removes that note, so a run that does not end cleanly leaves none. True when it
// names the file exactly as it stands now and no journal or WAL is beside it: nothing has
// written to the file since that run closed it.
bool take_store_closed_note(const std::filesystem::path& db_path);

// Whether backup_database_daily_at would copy the store today (its slot not yet written today).
bool daily_backup_due_at(const std::filesystem::path& db_path, std::int64_t now_ms);

// Start-up: refreshes today's slot file in "backups"; reports on standard output only.
void backup_database_daily_at(const std::filesystem::path& db_path, std::int64_t now_ms);

// The day's copy made beside the user's work, after a clean end: the store's pages read a short
// step at a time inside a read-only connection's read transaction, nothing held between steps.
// A step ends when its time budget is spent or the moment one of the program's commands waits
// for the lock, so a write never waits for the copy longer than the budget. What the program's
// own connections write between steps is copied again (page_watch.hpp) instead of starting over,
// so the copy ends under steady writes and holds one committed state of the store: the last
// step's. A commit from another process starts the copy over. The finished copy is then read
// whole ("PRAGMA quick_check(1)", on the copy alone) and becomes the day's slot only when it
// passes: it is written under "orvanel-slot{N}.sqlite.partial" and renamed. A copy that fails is
// deleted, the older slots stay, this run leaves no clean-end note (so the next start reads
// every page of the store first), and the failure is kept for the workspace as a day's backup
// failure.
struct DayCopySteps {
  // The most pages a step copies.
  int pages_per_step = 4096;
  // The longest a step holds the store's read lock, by `clock_ms`.
  int step_budget_ms = 10;
  // Milliseconds of a steady clock (tests pass their own).
  std::function<std::int64_t()> clock_ms;
  // Asked before each step and while the copy is read: true gives the copy up (a quit), and no
  // file of it stays.
  std::function<bool()> stop;
  // Called between two steps, with no lock on the store held (tests write here).
  std::function<void()> between_steps;
  // Called inside a step after each run of pages, the read lock held (tests start a writer here).
  std::function<void()> during_step;
};
enum class DayCopyOutcome { Written, NotDue, Failed, Damaged, Stopped };
DayCopyOutcome copy_store_for_the_day_at(const std::filesystem::path& db_path, std::int64_t now_ms,
                                         const DayCopySteps& steps = {});
// A day's copy that a quit cut short leaves "orvanel.sqlite.copy-cut" (the day it was cut) beside
// the store: the next start makes the copy before anything writes, whatever that session's length
// (backup_database_daily_at), and when the cut copy was of an earlier day the user is told once.
bool day_copy_was_cut_short(const std::filesystem::path& db_path);

// Whether this run found the store's copy damaged: note_store_closed then writes no note.
bool store_copy_found_damaged(const std::filesystem::path& db_path);

// Start-up: a daily copy never replaces a slot whose database holds more threads or turns than
// the live one, unless deletes account for the difference (removal_counts, schema.hpp); the
// copy then goes to "orvanel-slot{N}-smaller.sqlite" and the slot is kept.
struct StoreCounts {
  std::int64_t threads = 0, turns = 0;
  std::int64_t removed_threads = 0, removed_turns = 0;
};
// None when the file cannot be read as a database.
std::optional<StoreCounts> store_counts(const std::filesystem::path& path);

// UTC day number of a millisecond time (0 before the epoch).
std::int64_t day_number(std::int64_t ms);

// Creates the folder and its missing parents, owner-only (0700) on Linux.
Status create_private_directories(const std::filesystem::path& dir);
// A data folder an earlier version left open is made owner-only: the folder and every folder
// under it 0700, every file under it without group or other bits. Links are not followed;
// entries of other owners are left as they are. A folder already 0700 is not walked.
Status tighten_data_folder(const std::filesystem::path& dir);
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace orv

#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/search_index.hpp"
#include "core/store_file_steps.hpp"
#include "core/text.hpp"

namespace orv {

using namespace file_steps;

namespace {

// A crash can leave a hot rollback journal or a WAL beside the database. A read-only
// connection cannot replay either and would call a sound database malformed, so let one
// read-write connection recover it first. Answers Locked when another connection holds the
// database: its journal is live, not hot.
SqliteFileCheck recover_interrupted_write(const fs::path& db_path, int busy_ms) {
  if (!exists_no_follow(with_suffix(db_path, "-journal")) &&
      !exists_no_follow(with_suffix(db_path, "-wal"))) {
    return SqliteFileCheck::Valid;
  }
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return is_busy(db.error()) ? SqliteFileCheck::Locked : SqliteFileCheck::Invalid;
  sqlite3_busy_timeout(db->handle(), busy_ms);
  auto r = db->exec("SELECT count(*) FROM sqlite_master");
  if (!r && is_busy(r.error())) return SqliteFileCheck::Locked;
  return SqliteFileCheck::Valid;
}

bool write_in_progress(const fs::path& db_path) {
  return exists_no_follow(with_suffix(db_path, "-journal")) || exists_no_follow(with_suffix(db_path, "-wal"));
}

// The file as it stands: device, inode, size and modification time, or empty when it is not
// a regular file.
std::string file_stamp(const fs::path& db_path) {
  struct stat st{};
  if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

fs::path file_steps::closed_note_path(const fs::path& db_path) { return with_suffix(db_path, ".closed"); }

void note_store_closed(const fs::path& db_path) {
  const fs::path note = closed_note_path(db_path);
  remove_quietly(note);
  // A copy of this run found damage: the next start must read every page before anything writes.
  if (write_in_progress(db_path) || store_copy_found_damaged(db_path)) return;
  std::string stamp = file_stamp(db_path);
  if (stamp.empty()) return;
  const fs::path partial = with_suffix(note, ".partial");
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, stamp.data(), stamp.size()) == static_cast<ssize_t>(stamp.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // A write that began after the stamp was taken has changed the file: no note then.
  if (!ok || write_in_progress(db_path) || file_stamp(db_path) != stamp || !rename_ok(partial, note)) {
    remove_quietly(partial);
    return;
  }
  sync_dir(db_path.parent_path());
}

bool take_store_closed_note(const fs::path& db_path) {
  const fs::path note = closed_note_path(db_path);
  struct stat st{};
  if (::lstat(note.c_str(), &st) != 0) return false;
  std::string noted = S_ISREG(st.st_mode) && st.st_size < 256 ? read_small_file(note) : std::string();
  // Gone before anything of this run can write: a run that does not end cleanly leaves none.
  remove_quietly(note);
  sync_dir(db_path.parent_path());
  if (noted.empty() || write_in_progress(db_path)) return false;
  return noted == file_stamp(db_path);
}

Status restore_database_if_invalid_at(const fs::path& db_path) {
  return restore_database_if_invalid_at(db_path, default_restore_file_ops());
}

Status restore_database_if_invalid_at(const fs::path& db_path, const RestoreFileOps& ops) {
  if (db_entry(db_path) == DbEntry::NotRegular) {
    return fail(fill("database {} is not a regular file; move it away and start again", {db_path.string()}));
  }
  if (auto finished = finish_interrupted_restore(db_path, ops); !finished) return finished;

  DbEntry entry = db_entry(db_path);
  if (holds_nothing(entry)) {
    // Nothing stored here: a first start, unless a backup says otherwise.
    auto candidates = restore_candidates(db_path);
    if (candidates.empty()) {
      if (entry == DbEntry::Dangling) {
        return fail(fill("database {} is a link to a missing file and no valid local backup was found",
                         {db_path.string()}));
      }
      return ok_status();
    }
    return restore_newest_backup(db_path, ops, candidates, entry != DbEntry::Missing);
  }

  // A lock is never evidence of damage: wait for it, and give up with the file untouched.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ops.lock_wait_ms));
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Short slices, so the wait is reported as it goes.
    return static_cast<int>(std::clamp<long long>(left, 0, 250));
  };
  SqliteFileCheck state;
  while (true) {
    state = recover_interrupted_write(db_path, remaining_ms());
    if (state != SqliteFileCheck::Locked) {
      state = check_sqlite_pages(db_path, remaining_ms(), ops.read_every_page);
    }
    if (state != SqliteFileCheck::Locked) break;
    if (ops.on_locked) ops.on_locked();
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fill("database {} is in use by another process; close it and start Orvanel again",
                       {db_path.string()}));
    }
  }
  if (state == SqliteFileCheck::Valid) return ok_status();
  // The search index is derived from the turns: damage to it alone costs the index, which is
  // built again, never the store's rows.
  if (drop_damaged_search_index(db_path)) {
    log_line(db_path.parent_path(), fill("[database] the search index of {} was damaged; it is removed and built again\n",
                                   {db_path.string()}));
    return ok_status();
  }

  auto candidates = restore_candidates(db_path);
  if (candidates.empty()) {
    return fail(fill("database {} is not a valid SQLite file and no valid local backup was found",
                     {db_path.string()}));
  }
  return restore_newest_backup(db_path, ops, candidates, true);
}

}  // namespace orv

#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/schema.hpp"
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

// What a repair of the search index leaves when it could not vacuum: every table of this
// version whole, and pages nothing links to.
bool only_unlinked_pages_left(const fs::path& db_path) {
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  return db && schema_is_current(*db) && holds_only_unlinked_pages(*db);
}

// Given back by a vacuum when there is room for its copy and journal; else they stay.
void give_back_unlinked_pages(const fs::path& db_path, std::uint64_t room) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(db_path, ec);
  if (ec || room < 2 * size + (1u << 20)) return;
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (db) (void)db->exec("VACUUM");
}

}  // namespace

// The damage that the check found, mended where the rows allow, else restored.
Status mend_or_restore(const fs::path& db_path, const RestoreFileOps& ops);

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
  return mend_or_restore(db_path, ops);
}

Status mend_or_restore(const fs::path& db_path, const RestoreFileOps& ops) {
  const fs::path dir = db_path.parent_path();
  const std::uint64_t room = ops.free_bytes ? ops.free_bytes(dir) : 0;
  if (only_unlinked_pages_left(db_path)) {
    give_back_unlinked_pages(db_path, room);
    log_line(dir, fill("[database] {} held pages a repair of its search index left unlinked; its rows are kept\n",
                       {db_path.string()}));
    return ok_status();
  }
  // The search index is derived from the turns: damage to it alone costs the index, which is
  // built again, never the store's rows.
  switch (drop_damaged_search_index(db_path, room)) {
    case IndexRepair::Repaired:
      log_line(dir, fill("[database] the search index of {} was damaged; it is removed and built again\n",
                         {db_path.string()}));
      return ok_status();
    case IndexRepair::NoRoom:
      return fail(fill("The search index of the local database {} is damaged and the disk is too full to repair "
                       "it; nothing was changed. Free some space, then start Orvanel again.",
                       {db_path.string()}));
    case IndexRepair::NotTheIndex:
      break;
  }
  auto candidates = restore_candidates(db_path);
  if (candidates.empty()) {
    return fail(fill("database {} is not a valid SQLite file and no valid local backup was found",
                     {db_path.string()}));
  }
  return restore_newest_backup(db_path, ops, candidates, true);
}

}  // namespace orv

namespace orv {

std::string check_after_damage_text(const fs::path& db_path, const std::function<bool()>& stop) {
  constexpr const char* kThen = " Nothing more is written to it this run. Quit Orvanel and start it again: it then "
                                "restores the latest backup, keeps the damaged file aside and tells you what the "
                                "backup lacks.";
  std::string finding;
  bool sound = false;
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) {
    finding = db.error().message;
  } else {
    if (stop) {
      sqlite3_progress_handler(
          db->handle(), 4096,
          [](void* ctx) { return (*static_cast<const std::function<bool()>*>(ctx))() ? 1 : 0; },
          const_cast<std::function<bool()>*>(&stop));
    }
    auto st = db->prepare("PRAGMA quick_check(1)");
    auto row = st ? st->step() : DbResult<bool>(st.error());
    if (stop && stop()) return {};
    if (!row) {
      finding = row.error().message;
    } else if (*row) {
      auto answer = st->text(0);
      sound = answer && *answer == "ok";
      finding = answer ? *answer : "no answer";
      // "*** in database main ***" and one finding a line: one line of them.
      for (char& c : finding) {
        if (c == '\n') c = ' ';
      }
    } else {
      finding = "no answer";
    }
  }
  if (sound) {
    return "The local database answered that it is damaged (SQLite: database disk image is malformed), but a full "
           "check of every page then found it sound. To be safe nothing more is written to it this run: quit "
           "Orvanel and start it again, which checks every page once more before using it.";
  }
  return fill("The local database is damaged: a full check of every page found it so (SQLite: {}).{}", {finding, kThen});
}

}  // namespace orv

#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/store_file_steps.hpp"
#include "core/text.hpp"

namespace orv {

using namespace file_steps;

namespace {

std::mutex g_damaged_mu;
// The stores a copy of this run found damaged.
std::vector<std::string>& damaged_stores() {
  static std::vector<std::string> paths;
  return paths;
}

// The program's own connections waiting for a lock go first: each wakes and tries it before
// the next step (one that waits behind a long write of a command stays asleep; after a second
// the copy goes on and waits like any other connection).
void give_way_to_waiters() {
  for (int round = 0; round < 1000 && lock_waiters_asleep() > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::yield();
}

bool is_damage_code(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

struct BackupRun {
  int rc = SQLITE_OK;  // SQLITE_DONE when the copy is whole
  std::string error;
  bool stopped = false;
};

// 64 MiB of 4 KiB pages.
constexpr int kMostPagesPerStep = 16384;

// The online backup of the store into `to` (an empty file), step by step.
BackupRun run_backup(const fs::path& db_path, const fs::path& to, const DayCopySteps& steps) {
  BackupRun out;
  auto src = open_db_read_only_at(db_path);
  if (!src) {
    out.rc = src.error().extended_code ? src.error().extended_code : SQLITE_ERROR;
    out.error = db_error_text(src.error());
    return out;
  }
  wait_in_background(*src);
  auto dst = Db::open(to.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!dst) {
    out.rc = SQLITE_ERROR;
    out.error = db_error_text(dst.error());
    return out;
  }
  // The copy is read whole and synced before it is renamed into its slot, and a copy cut off
  // is deleted: its own journal and syncs would only load the disk the user's commits share.
  (void)dst->exec("PRAGMA journal_mode=OFF");
  (void)dst->exec("PRAGMA synchronous=OFF");
  sqlite3_backup* backup = sqlite3_backup_init(dst->handle(), "main", src->handle(), "main");
  if (!backup) {
    out.rc = SQLITE_ERROR;
    out.error = sqlite3_errmsg(dst->handle());
    return out;
  }
  // A commit by another connection between two steps starts the backup over. Each time it does,
  // the steps grow, so a store written every few steps is still copied in fewer steps than the
  // writes come; the cap keeps a step's read lock short on a large store.
  int pages = std::max(1, steps.pages_per_step);
  int remaining_before = -1;
  while (true) {
    if (steps.stop && steps.stop()) {
      out.stopped = true;
      break;
    }
    out.rc = sqlite3_backup_step(backup, pages);
    if (out.rc == SQLITE_DONE) break;
    if (out.rc != SQLITE_OK && !is_busy_code(out.rc)) break;
    if (out.rc == SQLITE_OK) {
      const int remaining = sqlite3_backup_remaining(backup);
      if (remaining_before >= 0 && remaining >= remaining_before) pages = std::min(pages * 2, kMostPagesPerStep);
      remaining_before = remaining;
    }
    // Busy: a command is committing; its lock is let go in a moment.
    if (out.rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    give_way_to_waiters();
    if (steps.between_steps) steps.between_steps();
  }
  int finished = sqlite3_backup_finish(backup);
  if (out.rc == SQLITE_DONE && finished != SQLITE_OK) out.rc = finished;
  if (out.rc != SQLITE_DONE && out.error.empty()) out.error = sqlite3_errstr(out.rc);
  return out;
}

enum class CopyCheck { Passes, Damaged, Stopped, Unreadable };

// Every page of the finished copy read ("PRAGMA quick_check(1)"); a stop asked for meanwhile
// ends the read within a few thousand of SQLite's steps.
CopyCheck check_copy(const fs::path& copy, const std::function<bool()>& stop) {
  if (!has_sqlite_header(copy)) return CopyCheck::Damaged;
  auto db = Db::open(copy.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return is_damage_code(db.error().extended_code) ? CopyCheck::Damaged : CopyCheck::Unreadable;
  if (stop) {
    sqlite3_progress_handler(
        db->handle(), 4096, [](void* ctx) { return (*static_cast<const std::function<bool()>*>(ctx))() ? 1 : 0; },
        const_cast<std::function<bool()>*>(&stop));
  }
  auto st = db->prepare("PRAGMA quick_check(1)");
  auto row = st ? st->step() : DbResult<bool>(st.error());
  if (stop && stop()) return CopyCheck::Stopped;
  if (!row) return is_damage_code(row.error().extended_code) ? CopyCheck::Damaged : CopyCheck::Unreadable;
  if (!*row) return CopyCheck::Damaged;
  auto answer = st->text(0);
  return answer && *answer == "ok" ? CopyCheck::Passes : CopyCheck::Damaged;
}

}  // namespace

bool store_copy_found_damaged(const fs::path& db_path) {
  std::lock_guard lock(g_damaged_mu);
  const auto& paths = damaged_stores();
  return std::find(paths.begin(), paths.end(), db_path.string()) != paths.end();
}

DayCopyOutcome copy_store_for_the_day_at(const fs::path& db_path, std::int64_t now, const DayCopySteps& steps) {
  auto slot = day_slot_to_fill(db_path, now);
  if (!slot) return DayCopyOutcome::NotDue;
  const std::int64_t today = day_number(now);
  const fs::path partial = with_suffix(*slot, ".partial");
  auto remove_copy = [&] {
    remove_quietly(partial);
    remove_quietly(with_suffix(partial, "-journal"));
  };
  auto failed = [&](const std::string& reason) {
    remove_copy();
    report_backup_failure(db_path, today, reason);
    return DayCopyOutcome::Failed;
  };
  remove_copy();
  // Owner-only before SQLite writes a page into it.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(os_error_text(errno));
  ::close(fd);
  BackupRun run = run_backup(db_path, partial, steps);
  if (run.stopped) {
    remove_copy();
    return DayCopyOutcome::Stopped;
  }
  // Read whole on its own: nothing else has the copy open, so the store's lock is not touched.
  bool damaged = is_damage_code(run.rc);
  if (run.rc == SQLITE_DONE) {
    CopyCheck checked = check_copy(partial, steps.stop);
    if (checked == CopyCheck::Stopped) {
      remove_copy();
      return DayCopyOutcome::Stopped;
    }
    if (checked == CopyCheck::Unreadable) return failed(fill("the copy {} could not be read", {partial.string()}));
    damaged = checked == CopyCheck::Damaged;
  } else if (!damaged) {
    return failed(run.error);
  }
  if (damaged) {
    remove_copy();
    {
      std::lock_guard lock(g_damaged_mu);
      damaged_stores().push_back(db_path.string());
    }
    remove_quietly(closed_note_path(db_path));
    const std::string reason =
        fill("the copy of {} did not pass SQLite integrity checking", {db_path.string()});
    log_line(db_path.parent_path(),
             fill("[database] {}; the next start checks every page of it first\n", {reason}));
    report_backup_failure(db_path, today, reason);
    return DayCopyOutcome::Damaged;
  }
  fs::path target = day_copy_target(db_path, partial, *slot, today);
  int err = 0;
  if (!sync_file(partial, &err)) return failed(os_error_text(err));
  if (!rename_ok(partial, target, &err)) return failed(os_error_text(err));
  sync_dir(target.parent_path());
  struct stat st{};
  std::uint64_t bytes = ::stat(target.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  print_line(fill("[backup] wrote {} ({} bytes)\n", {target.string(), std::to_string(bytes)}));
  return DayCopyOutcome::Written;
}

}  // namespace orv

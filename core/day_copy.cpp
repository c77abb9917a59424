#include "core/store_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <ctime>
#include <utility>
#include <vector>

#include "core/page_watch.hpp"
#include "core/restore_notice.hpp"
#include "core/store_damage.hpp"
#include "core/store_file_steps.hpp"
#include "core/text.hpp"
#include "core/thread_priority.hpp"

namespace orv {

using namespace file_steps;

namespace {

// The program's own connections waiting for a lock go first: each wakes and tries it before
// the next step (one that waits behind a long write of a command stays asleep; after a second
// the copy goes on and waits like any other connection).
void give_way_to_waiters() {
  for (int round = 0; round < 1000 && lock_waiters_asleep() > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::yield();
}

// The copy's work that holds no lock on the store (its reads ahead, its writes into the copy,
// the copy's check) goes to a thread of the lowest priority, one job at a time, the caller
// waiting for each. The steps, which hold the store's read lock that a command's commit waits
// for, stay on the caller's thread at its own priority: a thread of the lowest one holding that
// lock is kept waiting by the machine's other work, and the command with it (at a load of 20 on
// 8 cores, steps of a 10 ms budget held a write for 100-150 ms).
class DiskHands {
 public:
  DiskHands() : thread_([this] { serve(); }) {}
  DiskHands(const DiskHands&) = delete;
  DiskHands& operator=(const DiskHands&) = delete;
  ~DiskHands() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    job_ = &job;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "orv-day-copy-io");
    lower_this_thread_priority();
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return quit_ || job_ != nullptr; });
      if (!job_) return;
      const std::function<void()>* job = std::exchange(job_, nullptr);
      lock.unlock();
      (*job)();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

bool is_damage_code(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

struct BackupRun {
  int rc = SQLITE_OK;  // SQLITE_DONE when the copy is whole
  std::string error;
  bool stopped = false;
};

// Pages read and written together inside a step: small, so a writer that starts waiting is
// seen within a fraction of the budget.
constexpr std::int64_t kPagesPerRun = 16;

std::uint32_t big_endian_32(const unsigned char* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

// The copy so far: the pages up to `swept` hold what the store held when each was read, and
// `written` names those of them written since.
struct PageCopy {
  bool begun = false;
  int page_size = 0;
  std::uint32_t counter = 0;
  std::int64_t swept = 0;
  std::set<std::int64_t> written;
  // Read under the lock, written out after it is let go: a write into the copy that the disk
  // holds back never holds a command waiting for the store.
  struct Run {
    std::int64_t first = 0;
    std::vector<unsigned char> bytes;
  };
  std::vector<Run> read;
  std::int64_t whole_pages = -1;  // the store's length in pages, once the copy is whole
  std::int64_t last_step_pages = 0;
  off_t flushed_to = 0;  // bytes of the copy from its start sent to disk
};

enum class StepEnd { More, Whole, Failed };

// Whether every commit since the last step was one of this process's, noted page by page: the
// commit counter moved only through the values its writes of the first page carried. Anything
// else (another process's commit, a rollback) and the copy starts over.
bool only_noted_commits(const PageCopy& copy, const WrittenSince& since, int page_size, std::uint32_t counter) {
  if (!copy.begun || page_size != copy.page_size) return false;
  std::uint32_t at = copy.counter;
  for (std::uint32_t c : since.counters) {
    if (c != at && c != at + 1) return false;
    at = c;
  }
  return at == counter;
}

// The page size and commit counter from the store's header, or false with `out` set.
bool read_store_head(sqlite3_file* file, int& page_size, std::uint32_t& counter, BackupRun& out) {
  unsigned char head[100];
  int rc = file->pMethods->xRead(file, head, sizeof head, 0);
  if (rc != SQLITE_OK) {
    out.rc = rc;
    return false;
  }
  page_size = (head[16] << 8) | head[17];
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) {
    out.rc = SQLITE_NOTADB;
    return false;
  }
  // A store in WAL mode keeps its latest commits beside the file, where a page read misses them
  // (the program keeps its store in rollback mode; a file set otherwise is not copied half).
  if (head[18] == 2 || head[19] == 2) {
    out.rc = SQLITE_ERROR;
    out.error = "the store is in WAL mode, which the day's copy does not read";
    return false;
  }
  counter = big_endian_32(head + 24);
  return true;
}

// What was written since the last step: the pages already copied among it are copied again, or,
// after a commit this process did not note, the copy starts over.
void take_written_pages(PageCopy& copy, PageWatch& watch, int page_size, std::uint32_t counter) {
  WrittenSince since = watch.take();
  if (!only_noted_commits(copy, since, page_size, counter)) {
    copy = PageCopy{};
    copy.begun = true;
    copy.page_size = page_size;
  } else {
    for (const auto& r : since.ranges) {
      if (r.amount <= 0) continue;
      for (std::int64_t p = r.offset / page_size; p <= (r.offset + r.amount - 1) / page_size && p < copy.swept; ++p) {
        copy.written.insert(p);
      }
    }
  }
  copy.counter = counter;
}

// The next run of pages to read (a page written since, else the next ones in order); a count
// of 0 when the copy is whole.
std::pair<std::int64_t, std::int64_t> next_run(PageCopy& copy, std::int64_t pages, const DayCopySteps& steps,
                                               std::int64_t copied) {
  while (!copy.written.empty()) {
    const std::int64_t first = *copy.written.begin();
    copy.written.erase(copy.written.begin());
    if (first < pages) return {first, 1};
  }
  if (copy.swept >= pages) return {0, 0};
  const std::int64_t first = copy.swept;
  const std::int64_t count =
      std::min({kPagesPerRun, pages - copy.swept, std::max<std::int64_t>(1, steps.pages_per_step - copied)});
  copy.swept += count;
  return {first, count};
}

// One step, the store's read lock held (no commit can land meanwhile): the pages written since
// the last step are copied again, then the rest in order, until the copy is whole, the budget
// is spent, a command waits for the lock, or the step's pages are done.
StepEnd copy_step(sqlite3_file* file, PageWatch& watch, PageCopy& copy, const DayCopySteps& steps,
                  const std::function<std::int64_t()>& clock, BackupRun& out) {
  int page_size = 0;
  std::uint32_t counter = 0;
  if (!read_store_head(file, page_size, counter, out)) return StepEnd::Failed;
  take_written_pages(copy, watch, page_size, counter);
  sqlite3_int64 size = 0;
  if (int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK) {
    out.rc = rc;
    return StepEnd::Failed;
  }
  const std::int64_t pages = size / page_size;
  copy.swept = std::min(copy.swept, pages);
  const std::int64_t deadline = clock() + std::max(0, steps.step_budget_ms);
  // A command's first retry is counted before it sleeps: one that began waiting since this step
  // took the lock is seen even while it is awake between two retries.
  const std::uint64_t waits_before = lock_waits();
  std::int64_t copied = 0;
  while (true) {
    const auto [first, count] = next_run(copy, pages, steps, copied);
    if (count == 0) {
      // Whole, as the store stands under this lock.
      copy.whole_pages = pages;
      copy.last_step_pages = copied;
      return StepEnd::Whole;
    }
    PageCopy::Run run;
    run.first = first;
    run.bytes.resize(static_cast<std::size_t>(count * page_size));
    if (int rc = file->pMethods->xRead(file, run.bytes.data(), static_cast<int>(run.bytes.size()), first * page_size);
        rc != SQLITE_OK) {
      out.rc = rc;
      return StepEnd::Failed;
    }
    copy.read.push_back(std::move(run));
    copied += count;
    if (steps.during_step) steps.during_step();
    if (copied >= steps.pages_per_step || clock() >= deadline || lock_waits() != waits_before ||
        lock_waiters_asleep() > 0) {
      copy.last_step_pages = copied;
      return StepEnd::More;
    }
  }
}

// Sends the copy's bytes from where it was sent to disk up to `end` in pieces of 256 KB, each
// written, waited for and flushed from the disk's own cache before the next. A commit's sync
// flushes that cache whole, so it carries what the copy left there: with the pieces only
// written, every MB sent since the store's last commit (hundreds of ms a write); now one piece
// (pieces of 1 MB still left a write during the copy about twice as long as one after it).
void send_to_disk(int out_fd, PageCopy& copy, off_t end) {
#ifdef __linux__
  constexpr off_t kPiece = 256 << 10;
  while (end - copy.flushed_to >= kPiece) {
    (void)::sync_file_range(out_fd, copy.flushed_to, kPiece,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::fdatasync(out_fd);
    copy.flushed_to += kPiece;
  }
#else
  (void)out_fd;
  (void)copy;
  (void)end;
#endif
}

// What the step read, into the copy, with no lock on the store held. Written to disk as it
// goes: a copy left dirty in memory would be flushed by the first fsync of the store's own
// commits that the file system ties to it (and by the copy's own final sync), holding that
// commit for seconds.
bool write_out(int out_fd, PageCopy& copy, BackupRun& out) {
  for (const auto& run : copy.read) {
    std::size_t done = 0;
    const off_t at = static_cast<off_t>(run.first * copy.page_size);
    while (done < run.bytes.size()) {
      ssize_t n = ::pwrite(out_fd, run.bytes.data() + done, run.bytes.size() - done,
                           at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.rc = SQLITE_IOERR;
        out.error = os_error_text(n < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    send_to_disk(out_fd, copy, at + static_cast<off_t>(run.bytes.size()));
  }
  copy.read.clear();
  if (copy.whole_pages >= 0 && ::ftruncate(out_fd, static_cast<off_t>(copy.whole_pages) * copy.page_size) != 0) {
    out.rc = SQLITE_IOERR;
    out.error = os_error_text(errno);
    return false;
  }
  return true;
}

// Reads the pages the next step is likely to copy with no lock held, so that the step finds them
// in memory: a read the disk holds back (the copy's priority is the lowest) then never holds the
// lock a command waits for. What it reads is thrown away; the step reads again under the lock.
void read_ahead(sqlite3_file* file, const PageCopy& copy, std::vector<unsigned char>& scratch) {
  if (!copy.begun || !file || !file->pMethods) return;
  const std::int64_t pages = std::clamp<std::int64_t>(copy.last_step_pages * 2, 64, 4096);
  scratch.resize(static_cast<std::size_t>(kPagesPerRun * copy.page_size));
  for (std::int64_t p = copy.swept; p < copy.swept + pages; p += kPagesPerRun) {
    if (file->pMethods->xRead(file, scratch.data(), static_cast<int>(scratch.size()), p * copy.page_size) !=
        SQLITE_OK) {
      return;  // the end of the file (a short read), or nothing to gain
    }
  }
}

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The store copied into `to` (an empty file) a short step at a time through a read-only
// connection's own read transaction; between steps nothing is held, and what this process
// writes meanwhile is copied again, so a write does not start the copy over.
BackupRun run_backup(const fs::path& db_path, const fs::path& to, const DayCopySteps& steps, DiskHands& hands) {
  BackupRun out;
  // Before the first read: a write after it is noted.
  PageWatch watch = PageWatch::of(db_path);
  auto src = open_db_read_only_at(db_path);
  if (!src) {
    out.rc = src.error().extended_code ? src.error().extended_code : SQLITE_ERROR;
    out.error = db_error_text(src.error());
    return out;
  }
  wait_in_background(*src);
  int out_fd = ::open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out_fd < 0) {
    out.rc = SQLITE_CANTOPEN;
    out.error = os_error_text(errno);
    return out;
  }
  const std::function<std::int64_t()> clock = steps.clock_ms ? steps.clock_ms : std::function<std::int64_t()>(steady_ms);
  PageCopy copy;
  std::vector<unsigned char> scratch;
  sqlite3_file* file = nullptr;
  while (true) {
    if (steps.stop && steps.stop()) {
      out.stopped = true;
      break;
    }
    hands.run([&] { read_ahead(file, copy, scratch); });
    auto begun = src->exec("BEGIN");
    if (begun) begun = src->exec("SELECT 1 FROM sqlite_master LIMIT 1");
    if (!begun) {
      (void)src->exec("ROLLBACK");
      out.rc = begun.error().extended_code ? begun.error().extended_code : SQLITE_ERROR;
      if (!is_busy_code(out.rc)) {
        out.error = db_error_text(begun.error());
        break;
      }
      // A command is committing; its lock is let go in a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    StepEnd end = StepEnd::Failed;
    if (sqlite3_file_control(src->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods) {
      end = copy_step(file, watch, copy, steps, clock, out);
    } else {
      out.rc = SQLITE_ERROR;
      out.error = "the store's file could not be reached";
    }
    (void)src->exec("COMMIT");
    bool written = true;
    if (end != StepEnd::Failed) hands.run([&] { written = write_out(out_fd, copy, out); });
    if (!written) break;
    if (end == StepEnd::Whole) {
      out.rc = SQLITE_DONE;
      break;
    }
    if (end == StepEnd::Failed) break;
    give_way_to_waiters();
    if (steps.between_steps) steps.between_steps();
  }
  ::close(out_fd);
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

bool store_copy_found_damaged(const fs::path& db_path) { return store_damage_met(db_path); }

namespace {

fs::path cut_note_path(const fs::path& db_path) { return with_suffix(db_path, ".copy-cut"); }

// Left by a quit that cut the copy: the day it was of.
void note_copy_cut(const fs::path& db_path, std::int64_t today) {
  const std::string day = std::to_string(today);
  int fd = ::open(cut_note_path(db_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, day.data(), day.size());
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool day_copy_was_cut_short(const fs::path& db_path) { return exists_no_follow(cut_note_path(db_path)); }

void file_steps::take_day_copy_cut_note(const fs::path& db_path, std::int64_t today) {
  const fs::path note = cut_note_path(db_path);
  const std::string text = read_small_file(note);
  remove_quietly(note);
  std::int64_t day = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return;
    day = day * 10 + (c - '0');
  }
  if (text.empty() || day >= today) return;
  std::time_t secs = static_cast<std::time_t>(day * 86400);
  std::tm when{};
  char buf[16] = "";
  if (!::gmtime_r(&secs, &when) || std::strftime(buf, sizeof buf, "%Y-%m-%d", &when) == 0) return;
  record_backup_failure(db_path.parent_path(), today,
                        std::string("The backup of the local database of ") + buf +
                            " (UTC) was not made: Orvanel quit before its copy was done. This start made today's.");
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
  DiskHands hands;
  BackupRun run = run_backup(db_path, partial, steps, hands);
  if (run.stopped) {
    remove_copy();
    note_copy_cut(db_path, today);
    return DayCopyOutcome::Stopped;
  }
  // Read whole on its own: nothing else has the copy open, so the store's lock is not touched.
  bool damaged = is_damage_code(run.rc);
  if (run.rc == SQLITE_DONE) {
    CopyCheck checked = CopyCheck::Unreadable;
    hands.run([&] { checked = check_copy(partial, steps.stop); });
    if (checked == CopyCheck::Stopped) {
      remove_copy();
      note_copy_cut(db_path, today);
      return DayCopyOutcome::Stopped;
    }
    if (checked == CopyCheck::Unreadable) return failed(fill("the copy {} could not be read", {partial.string()}));
    damaged = checked == CopyCheck::Damaged;
  } else if (!damaged) {
    return failed(run.error);
  }
  if (damaged) {
    remove_copy();
    mark_store_damaged(db_path);
    const std::string reason =
        fill("the copy of {} did not pass SQLite integrity checking", {db_path.string()});
    log_line(db_path.parent_path(),
             fill("[database] {}; the next start checks every page of it first\n", {reason}));
    report_backup_failure(db_path, today, reason);
    return DayCopyOutcome::Damaged;
  }
  fs::path target = day_copy_target(db_path, partial, *slot, today);
  int err = 0;
  bool synced = false;
  hands.run([&] { synced = sync_file(partial, &err); });
  if (!synced) return failed(os_error_text(err));
  if (!rename_ok(partial, target, &err)) return failed(os_error_text(err));
  sync_dir(target.parent_path());
  struct stat st{};
  std::uint64_t bytes = ::stat(target.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  print_line(fill("[backup] wrote {} ({} bytes)\n", {target.string(), std::to_string(bytes)}));
  remove_quietly(cut_note_path(db_path));
  return DayCopyOutcome::Written;
}

}  // namespace orv

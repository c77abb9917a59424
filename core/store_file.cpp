#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/debug_log.hpp"
#include "core/restore_notice.hpp"
#include "core/search_index.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace orv {

namespace {


void print_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  say(line);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  return fs::path(p.native() + suffix);
}

// Best effort: makes a rename in the folder durable.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Flushes a file's pages to disk (before a rename makes it the one that counts); the errno
// when that fails.
bool sync_file(const fs::path& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (!ok) *err = errno;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Copies a file into a new owner-only file (an existing one is replaced) and flushes it to
// disk. Answers the number of bytes copied, or the errno.
struct CopyOutcome {
  bool ok = false;
  int err = 0;
  std::uint64_t bytes = 0;
};

CopyOutcome copy_private(const fs::path& from, const fs::path& to) {
  CopyOutcome out;
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    out.err = errno;
    return out;
  }
  struct stat in_st{};
  if (::fstat(in, &in_st) != 0 || !S_ISREG(in_st.st_mode)) {
    out.err = EINVAL;
    ::close(in);
    return out;
  }
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (dst < 0) {
    out.err = errno;
    ::close(in);
    return out;
  }
  (void)::fchmod(dst, 0600);
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      break;
    }
    if (n == 0) {
      out.ok = true;
      break;
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(dst, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        out.err = errno;
        break;
      }
      off += w;
    }
    if (out.err) break;
    out.bytes += static_cast<std::uint64_t>(n);
  }
  if (out.ok && ::fsync(dst) != 0) {
    out.ok = false;
    out.err = errno;
  }
  if (::close(dst) != 0 && out.ok) {
    out.ok = false;
    out.err = errno;
  }
  ::close(in);
  return out;
}

bool rename_ok(const fs::path& from, const fs::path& to, int* err = nullptr) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (err) *err = errno;
  return false;
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

// The whole of a small regular file; empty when it cannot be read.
std::string read_small_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct MTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator>=(const MTime& o) const { return sec != o.sec ? sec > o.sec : nsec >= o.nsec; }
};

// The UNIX epoch when the time cannot be read.
MTime modification_time(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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

constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

bool is_busy_code(int extended_code) {
  int primary = extended_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
bool is_busy(const DbError& e) { return e.kind == DbError::Kind::Sqlite && is_busy_code(e.extended_code); }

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

// Moves the side files of `from` to the same suffixes of `to`; on failure puts back what it
// moved and names the file that would not move. A name already taken gets a further suffix,
// so nothing is overwritten.
struct SideMove {
  bool ok = true;
  fs::path failed_from, failed_to;
  int err = 0;
};

SideMove move_side_files(const RestoreFileOps& ops, const fs::path& from, const fs::path& to) {
  SideMove out;
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const char* suffix : kSideSuffixes) {
    fs::path src = with_suffix(from, suffix);
    if (!exists_no_follow(src)) continue;
    fs::path dst = with_suffix(to, suffix);
    for (int n = 1; exists_no_follow(dst); ++n) dst = with_suffix(to, (std::string(suffix) + "." + std::to_string(n)).c_str());
    if (int err = ops.rename(src, dst); err != 0) {
      for (auto& [a, b] : moved) (void)ops.rename(b, a);
      out.ok = false;
      out.failed_from = src;
      out.failed_to = dst;
      out.err = err;
      return out;
    }
    moved.emplace_back(src, dst);
  }
  return out;
}

// Puts the preserved database (and its side files) back under its own name.
void put_back(const RestoreFileOps& ops, const fs::path& preserved, const fs::path& db_path) {
  (void)ops.rename(preserved, db_path);
  (void)move_side_files(ops, preserved, db_path);
}

void log_line(const fs::path& dir, const std::string& line) {
  print_line(line);
  std::string message = line;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  debug_log(dir.empty() ? std::string(".") : dir.string(), message);
}

// What stands at the database path.
enum class DbEntry {
  Missing,      // nothing at all
  Dangling,     // a link to nothing
  Empty,        // a regular file of zero bytes: nothing was ever written into it
  Regular,      // a file to check
  NotRegular,   // a FIFO, a folder, a device, a socket
};

DbEntry db_entry(const fs::path& p) {
  struct stat lst{};
  if (::lstat(p.c_str(), &lst) != 0) return DbEntry::Missing;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return S_ISLNK(lst.st_mode) ? DbEntry::Dangling : DbEntry::Missing;
  if (!S_ISREG(st.st_mode)) return DbEntry::NotRegular;
  return st.st_size == 0 ? DbEntry::Empty : DbEntry::Regular;
}

bool holds_nothing(DbEntry e) { return e == DbEntry::Missing || e == DbEntry::Dangling || e == DbEntry::Empty; }

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<fs::path> restore_candidates(const fs::path& db_path) {
  fs::path dir = db_path.parent_path();
  std::vector<fs::path> candidates;
  for (auto& p : list_matching(dir.empty() ? fs::path(".") : dir, [](const std::string& n) {
         return starts_with(n, "orvanel.sqlite.devbak-") || starts_with(n, "orvanel.sqlite.backup-");
       })) {
    if (is_valid_sqlite_file(p)) candidates.push_back(p);
  }
  for (auto& p : list_matching(dir / "backups", [](const std::string& n) {
         return starts_with(n, "orvanel-slot") && ends_with(n, ".sqlite");
       })) {
    if (is_valid_sqlite_file(p)) candidates.push_back(p);
  }
  return candidates;
}

// A restore goes: copy the backup to ".restore-N", check it, record it, move the database
// (and its side files) to ".invalid-N", move the copy in. A crash leaves the files of one of
// those steps; this finishes a restore whose database was already moved aside, and undoes one
// that never got that far.
Status finish_interrupted_restore(const fs::path& db_path, const RestoreFileOps& ops) {
  fs::path dir = db_path.parent_path();
  fs::path listing = dir.empty() ? fs::path(".") : dir;
  const std::string staged_prefix = db_path.filename().string() + ".restore-";
  auto staged = list_matching(listing, [&](const std::string& n) {
    return starts_with(n, staged_prefix) && all_digits(std::string_view(n).substr(staged_prefix.size()));
  });
  // Newest first: only the newest can be the one that a crash cut short.
  std::sort(staged.begin(), staged.end(), [&](const fs::path& a, const fs::path& b) {
    auto num = [&](const fs::path& p) { return std::stoll(p.filename().string().substr(staged_prefix.size())); };
    return num(a) > num(b);
  });
  for (const auto& staging : staged) {
    std::string stamp = staging.filename().string().substr(staged_prefix.size());
    fs::path preserved = with_suffix(db_path, (".invalid-" + stamp).c_str());
    DbEntry entry = db_entry(db_path);
    bool have_preserved = exists_no_follow(preserved);
    if (!holds_nothing(entry)) {
      // The database is still in place: the restore never moved it. Its copy goes.
      if (!have_preserved) {
        remove_quietly(staging);
        drop_restore_record(dir, stamp);
        log_line(dir, fill("[database] removed {} left by an interrupted restore\n", {staging.string()}));
      }
      continue;
    }
    if (!is_valid_sqlite_file(staging)) {
      remove_quietly(staging);
      drop_restore_record(dir, stamp);
      if (have_preserved && entry == DbEntry::Missing) put_back(ops, preserved, db_path);
      log_line(dir, fill("[database] undid an interrupted restore of {}\n", {db_path.string()}));
      continue;
    }
    // What stands in the way holds nothing: an empty file or a link to nowhere.
    if (entry == DbEntry::Empty || entry == DbEntry::Dangling) remove_quietly(db_path);
    // Side files at the database name belong to the file moved aside, never to the copy.
    if (auto side = move_side_files(ops, db_path, preserved); !side.ok) {
      return fail(fill("preserve invalid database {} as {}: {}",
                       {side.failed_from.string(), side.failed_to.string(), os_error_text(side.err)}));
    }
    if (int err = ops.rename(staging, db_path); err != 0) {
      return fail(fill("restore database from {} to {}: {}",
                       {staging.string(), db_path.string(), os_error_text(err)}));
    }
    sync_dir(dir);
    bool known = false;
    for (const auto& r : restore_records(dir)) known = known || r.stamp == stamp;
    if (!known) {
      RestoreRecord rec;
      rec.stamp = stamp;
      rec.at_ms = now_ms_or_zero();
      rec.database = db_path.string();
      if (have_preserved) rec.kept = preserved.string();
      (void)record_restore(dir, rec);
    }
    log_line(dir, fill("[database] finished an interrupted restore of {}; {}\n",
                       {db_path.string(), have_preserved ? "preserved file as " + preserved.string()
                                                         : std::string("no file was replaced")}));
    return ok_status();
  }
  return ok_status();
}

// Copies the newest valid backup in place of the database. `replaced` is whatever stands at
// the path (moved aside and kept), or nothing.
Status restore_newest_backup(const fs::path& db_path, const RestoreFileOps& ops,
                             const std::vector<fs::path>& candidates, bool replaced) {
  fs::path dir = db_path.parent_path();
  // Latest modification time; on a tie the one found later wins.
  std::size_t best = 0;
  MTime best_time = modification_time(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    MTime t = modification_time(candidates[i]);
    if (t >= best_time) {
      best = i;
      best_time = t;
    }
  }
  const fs::path& chosen = candidates[best];

  std::int64_t now = now_ms_or_zero();
  std::string stamp = std::to_string(now);
  fs::path staging = with_suffix(db_path, (".restore-" + stamp).c_str());
  fs::path preserved = with_suffix(db_path, (".invalid-" + stamp).c_str());

  if (int err = ops.copy(chosen, staging); err != 0) {
    remove_quietly(staging);
    return fail(fill("stage database restore from {} as {}: {}",
                     {chosen.string(), staging.string(), os_error_text(err)}));
  }
  if (!is_valid_sqlite_file(staging)) {
    remove_quietly(staging);
    return fail(fill("staged database restore from {} did not pass SQLite integrity checking",
                     {chosen.string()}));
  }
  RestoreRecord rec;
  rec.stamp = stamp;
  rec.at_ms = now;
  rec.database = db_path.string();
  rec.from = chosen.string();
  if (best_time.sec > 0) rec.backup_ms = best_time.sec * 1000 + best_time.nsec / 1000000;
  if (replaced) rec.kept = preserved.string();
  // Written before the renames, so a restore that a crash completes is still told.
  (void)record_restore(dir, rec);
  auto undo_record = [&] { drop_restore_record(dir, stamp); };

  if (replaced) {
    if (int err = ops.rename(db_path, preserved); err != 0) {
      undo_record();
      return fail(fill("preserve invalid database {} as {}: {}",
                       {db_path.string(), preserved.string(), os_error_text(err)}));
    }
  }
  // A journal or WAL of the replaced file must not be replayed into the restored copy.
  SideMove side = move_side_files(ops, db_path, preserved);
  if (!side.ok) {
    if (replaced) (void)ops.rename(preserved, db_path);
    remove_quietly(staging);
    undo_record();
    return fail(fill("preserve invalid database {} as {}: {}",
                     {side.failed_from.string(), side.failed_to.string(), os_error_text(side.err)}));
  }
  if (int err = ops.rename(staging, db_path); err != 0) {
    remove_quietly(staging);
    if (replaced) put_back(ops, preserved, db_path);
    undo_record();
    return fail(fill("restore database from {} to {}: {}",
                     {chosen.string(), db_path.string(), os_error_text(err)}));
  }
  sync_dir(dir);
  if (!is_valid_sqlite_file(db_path)) {
    remove_quietly(db_path);
    if (replaced) put_back(ops, preserved, db_path);
    undo_record();
    return fail(fill("restored database from {} did not pass SQLite integrity checking",
                     {chosen.string()}));
  }
  if (replaced) {
    log_line(dir, fill("[database] restored {} from {}; preserved malformed file as {}\n",
                       {db_path.string(), chosen.string(), preserved.string()}));
  } else {
    log_line(dir, fill("[database] restored missing {} from {}\n", {db_path.string(), chosen.string()}));
  }
  return ok_status();
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Status create_private_directories(const fs::path& dir) {
  if (dir.empty()) return ok_status();
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    struct stat st{};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return ok_status();
}

Status tighten_data_folder(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  // Once the folder is owner-only nothing under it is reachable by others, so the walk below
  // runs only for a folder an earlier version left open.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return ok_status();
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return fail(os_error_text(errno));
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat e{};
    if (::lstat(it->path().c_str(), &e) != 0 || S_ISLNK(e.st_mode) || e.st_uid != ::getuid()) continue;
    if (!S_ISDIR(e.st_mode) && !S_ISREG(e.st_mode)) continue;
    if ((e.st_mode & 077) == 0) continue;
    (void)::chmod(it->path().c_str(), e.st_mode & (S_ISDIR(e.st_mode) ? 0700 : 0600));
  }
  return ok_status();
}

namespace {

// Every page read ("PRAGMA quick_check(1)" answering "ok"), or, when `every_page` is false, the
// cheap form: the file opens and its list of tables reads (a few pages).
SqliteFileCheck check_sqlite_pages(const fs::path& path, int busy_ms, bool every_page) {
  if (!has_sqlite_header(path)) return SqliteFileCheck::Invalid;
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return is_busy(db.error()) ? SqliteFileCheck::Locked : SqliteFileCheck::Invalid;
  sqlite3_busy_timeout(db->handle(), std::max(0, busy_ms));
  auto st = db->prepare(every_page ? "PRAGMA quick_check(1)" : "SELECT count(*) FROM sqlite_master");
  if (!st) return is_busy(st.error()) ? SqliteFileCheck::Locked : SqliteFileCheck::Invalid;
  auto row = st->step();
  if (!row) return is_busy(row.error()) ? SqliteFileCheck::Locked : SqliteFileCheck::Invalid;
  if (!*row) return SqliteFileCheck::Invalid;
  if (!every_page) return SqliteFileCheck::Valid;
  auto answer = st->text(0);
  return answer && *answer == "ok" ? SqliteFileCheck::Valid : SqliteFileCheck::Invalid;
}

}  // namespace

SqliteFileCheck check_sqlite_file(const fs::path& path, int busy_ms) {
  return check_sqlite_pages(path, busy_ms, true);
}

namespace {

fs::path closed_note_path(const fs::path& db_path) { return with_suffix(db_path, ".closed"); }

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

bool is_valid_sqlite_file(const fs::path& path) {
  return check_sqlite_file(path) == SqliteFileCheck::Valid;
}

RestoreFileOps default_restore_file_ops() {
  RestoreFileOps ops;
  ops.copy = [](const fs::path& from, const fs::path& to) {
    CopyOutcome c = copy_private(from, to);
    return c.ok ? 0 : (c.err ? c.err : EIO);
  };
  ops.rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return ops;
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

std::optional<StoreCounts> store_counts(const fs::path& path) {
  if (!has_sqlite_header(path)) return std::nullopt;
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::nullopt;
  auto count = [&](const char* sql) -> std::optional<std::int64_t> {
    auto st = db->prepare(sql);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto v = st->int64(0);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  };
  auto has_table = [&](const char* name) {
    auto st = db->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st || !st->bind(1, name)) return false;
    auto row = st->step();
    return row && *row && st->int64(0).ok() && *st->int64(0) > 0;
  };
  StoreCounts c;
  // A database from before threads existed, or one that is not ours, holds none.
  if (has_table("threads")) {
    auto n = count("SELECT count(*) FROM threads");
    if (!n) return std::nullopt;
    c.threads = *n;
  }
  if (has_table("turns")) {
    auto n = count("SELECT count(*) FROM turns");
    if (!n) return std::nullopt;
    c.turns = *n;
  }
  if (has_table("removal_counts")) {
    c.removed_threads = count("SELECT COALESCE(SUM(threads), 0) FROM removal_counts").value_or(0);
    c.removed_turns = count("SELECT COALESCE(SUM(turns), 0) FROM removal_counts").value_or(0);
  }
  return c;
}

std::int64_t day_number(std::int64_t ms) {
  if (ms < 0) return 0;
  return ms / 1000 / 86400;
}

namespace {

// Standard output, the debug log, and once a day the workspace.
void report_backup_failure(const fs::path& db_path, std::int64_t today, const std::string& reason) {
  print_line(fill("[backup] failed: {}\n", {reason}));
  const fs::path dir = db_path.parent_path();
  debug_log(dir.string(), "[backup] failed: " + reason);
  record_backup_failure(dir, today,
                        "Today's backup of the local database could not be made: " + reason +
                            ". Orvanel tries again at its next start.");
}

// A copy that a quit or a kill cut short is as large as the store and never finished.
void remove_partial_copies(const fs::path& folder) {
  for (const auto& p : list_matching(folder, [](const std::string& n) {
         return starts_with(n, "orvanel-slot") &&
                (ends_with(n, ".sqlite.partial") || ends_with(n, ".sqlite.partial-journal"));
       })) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove_quietly(p);
  }
}

fs::path day_slot(const fs::path& db_path, std::int64_t today) {
  return db_path.parent_path() / "backups" / ("orvanel-slot" + std::to_string(today % 3) + ".sqlite");
}

// One copy per slot and day.
bool written_today(const fs::path& slot, std::int64_t today) {
  struct stat st{};
  if (::stat(slot.c_str(), &st) != 0) return false;
  std::int64_t mdays = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec) / 86400;
  return mdays == today;
}

}  // namespace

bool daily_backup_due_at(const fs::path& db_path, std::int64_t now) {
  struct stat db_st{};
  if (::stat(db_path.c_str(), &db_st) != 0) return false;
  return !written_today(day_slot(db_path, day_number(now)), day_number(now));
}

namespace {

// Today's slot when it is still to be filled; none when the database is missing or has no
// header (said on standard output), the folder cannot be made (reported) or the slot was
// written today. Copies a quit or a kill cut short go first.
std::optional<fs::path> day_slot_to_fill(const fs::path& db_path, std::int64_t now) {
  fs::path folder = db_path.parent_path() / "backups";
  remove_partial_copies(folder);
  // Followed like the restore check: a link to nowhere is a missing database, not a damaged one.
  struct stat db_st{};
  if (::stat(db_path.c_str(), &db_st) != 0) return std::nullopt;
  if (!has_sqlite_header(db_path)) {
    print_line(fill("[backup] skipped malformed database {}\n", {db_path.string()}));
    return std::nullopt;
  }
  std::int64_t today = day_number(now);
  if (auto made = create_private_directories(folder); !made) {
    struct stat folder_st{};
    bool not_folder = ::stat(folder.c_str(), &folder_st) == 0 && !S_ISDIR(folder_st.st_mode);
    report_backup_failure(db_path, today,
                          not_folder ? fill("{} is a file, not a folder", {folder.string()})
                                     : fill("the folder {} cannot be made: {}", {folder.string(), made.error()}));
    return std::nullopt;
  }
  fs::path target = day_slot(db_path, today);
  if (written_today(target, today)) return std::nullopt;
  return target;
}

// Where the copy of `copied` goes: the slot, unless the slot holds rows that the copy lacks with
// no deletes to explain it. The slot is then the last copy of them: it stays, and today's copy
// goes beside it.
fs::path day_copy_target(const fs::path& db_path, const fs::path& copied, const fs::path& slot_path,
                         std::int64_t today) {
  auto slot = store_counts(slot_path);
  if (!slot) return slot_path;
  auto live = store_counts(copied);
  auto explained = [](std::int64_t now_rows, std::int64_t now_removed, std::int64_t then_rows,
                      std::int64_t then_removed) {
    return now_rows + std::max<std::int64_t>(0, now_removed - then_removed) >= then_rows;
  };
  if (live && explained(live->threads, live->removed_threads, slot->threads, slot->removed_threads) &&
      explained(live->turns, live->removed_turns, slot->turns, slot->removed_turns)) {
    return slot_path;
  }
  fs::path other = slot_path.parent_path() / ("orvanel-slot" + std::to_string(today % 3) + "-smaller.sqlite");
  print_line(fill("[backup] kept {} ({} threads, {} turns): the database holds fewer; writing {} instead\n",
                  {slot_path.string(), std::to_string(slot->threads), std::to_string(slot->turns),
                   other.string()}));
  debug_log(db_path.parent_path().string(),
               fill("[backup] kept {} ({} threads, {} turns); the database holds {} threads, {} turns",
                    {slot_path.string(), std::to_string(slot->threads), std::to_string(slot->turns),
                     live ? std::to_string(live->threads) : std::string("?"),
                     live ? std::to_string(live->turns) : std::string("?")}));
  return other;
}

}  // namespace

void backup_database_daily_at(const fs::path& db_path, std::int64_t now) {
  auto slot = day_slot_to_fill(db_path, now);
  if (!slot) return;
  std::int64_t today = day_number(now);
  fs::path target = day_copy_target(db_path, db_path, *slot, today);
  // Written beside the slot and renamed over it, so a crash mid-copy never costs the old copy.
  fs::path partial = with_suffix(target, ".partial");
  remove_quietly(partial);
  CopyOutcome copied = copy_private(db_path, partial);
  int err = copied.err;
  if (copied.ok && !rename_ok(partial, target, &err)) copied.ok = false;
  if (!copied.ok) {
    remove_quietly(partial);
    report_backup_failure(db_path, today, os_error_text(err));
    return;
  }
  sync_dir(target.parent_path());
  print_line(fill("[backup] wrote {} ({} bytes)\n",
                  {target.string(), std::to_string(copied.bytes)}));
}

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

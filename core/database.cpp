/*
 * Checks a SQLite file, replaces a malformed one with the newest sound local backup, and keeps
 * rotating daily copies beside it. A restore stages a copy, checks it, moves the malformed file
 * and its side files away, renames the copy into place and checks again; a later step that fails
 * undoes the moves. RestoreFileOps carries the restore's copy and renames, so a caller can supply
 * its own. Backups land in the folder the restore searches, so the slot names must agree in both.
 * Restore before opening the database, because a connection already open would keep using the
 * renamed file.
 */
#include "core/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace orv {

namespace {


void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Uses lstat, so a symbolic link that points nowhere still counts as existing.
bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Appends to the whole path: "a.sqlite" with "-wal" gives "a.sqlite-wal", the naming SQLite uses
// for its side files.
fs::path with_suffix(const fs::path& p, const char* suffix) {
  return fs::path(p.native() + suffix);
}

// Best effort: makes a rename in the folder durable.
void sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory here.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Copies a file into a new owner-only file (an existing one is replaced) and flushes it to
// disk. Answers the number of bytes copied, or the errno.
struct CopyOutcome {
  // Set once the source has been read to its end, and taken back if the flush or close then fails.
  bool ok = false;
  int err = 0;
  std::uint64_t bytes = 0;
};

CopyOutcome copy_private(const fs::path& from, const fs::path& to) {
  CopyOutcome out;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    out.err = errno;
    return out;
  }
  // The mode passed to open applies only when the file is created, so the fchmod below also
  // narrows one that already existed.
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next pass sends
    // the other 25536 from offset 40000.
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
    // The break above leaves only the write loop; this one ends the copy while `ok` is still
    // false.
    if (out.err) break;
    out.bytes += static_cast<std::uint64_t>(n);
  }
  // Callers rename the copy into place afterwards, so its data must be on disk first, or a power
  // loss could leave the final name on incomplete content.
  if (out.ok && ::fsync(dst) != 0) {
    out.ok = false;
    out.err = errno;
  }
  // close can report a delayed write error. It is recorded only if nothing failed earlier, so the
  // first errno is kept.
  if (::close(dst) != 0 && out.ok) {
    out.ok = false;
    out.err = errno;
  }
  ::close(in);
  return out;
}

bool rename_ok(const fs::path& from, const fs::path& to, int* err = nullptr) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // Written only on failure, so a caller's earlier value survives a successful rename.
  if (err) *err = errno;
  return false;
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

struct MTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  // Nanoseconds count only when the seconds are equal: {6, 0} is later than {5, 900}.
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
  // An error while advancing ends the walk but keeps the entries gathered so far.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (pred(name)) out.push_back(it->path());
  }
  return out;
}

// A crash can leave a hot rollback journal or a WAL beside the database. A read-only
// connection cannot replay either and would call a sound database malformed, so let one
// read-write connection recover it first.
void recover_interrupted_write(const fs::path& db_path) {
  // Without either side file there is nothing to recover, and the database is not opened for
  // writing.
  if (!exists_no_follow(with_suffix(db_path, "-journal")) &&
      !exists_no_follow(with_suffix(db_path, "-wal"))) {
    return;
  }
  // No create flag, so this cannot make a new file. Opening alone does not touch the content; the
  // query makes SQLite read it and recover. Errors are dropped because the validity check that
  // follows decides.
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return;
  (void)db->exec("SELECT count(*) FROM sqlite_master");
}

constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

// Moves the side files of `from` to the same suffixes of `to`; on failure puts back what it
// moved and names the file that would not move.
struct SideMove {
  bool ok = true;
  fs::path failed_from, failed_to;
  int err = 0;
};

SideMove move_side_files(const RestoreFileOps& ops, const fs::path& from, const fs::path& to) {
  SideMove out;
  std::vector<const char*> moved;
  for (const char* suffix : kSideSuffixes) {
    fs::path src = with_suffix(from, suffix);
    // A missing side file is normal. Only suffixes recorded in `moved` are put back later.
    if (!exists_no_follow(src)) continue;
    fs::path dst = with_suffix(to, suffix);
    // If "-journal" has moved and "-wal" then fails, "-journal" goes back and "-shm" is not tried.
    if (int err = ops.rename(src, dst); err != 0) {
      for (const char* back : moved) (void)ops.rename(with_suffix(to, back), with_suffix(from, back));
      out.ok = false;
      out.failed_from = src;
      out.failed_to = dst;
      out.err = err;
      return out;
    }
    moved.push_back(suffix);
  }
  return out;
}

// Puts the preserved malformed database (and its side files) back under its own name.
void put_back(const RestoreFileOps& ops, const fs::path& preserved, const fs::path& db_path) {
  (void)ops.rename(preserved, db_path);
  (void)move_side_files(ops, preserved, db_path);
}

}  // namespace

// ENOENT, for example, reads "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Walks the path one part at a time: "a/b/c" tests "a", "a/b" and "a/b/c". Folders already there
// keep their permissions; new ones are open to the owner only.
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
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return ok_status();
}

DbResult<Db> open_db_at(const fs::path& path) {
  // SQLite would create the file world-readable; the conversations are private, and its
  // journals take the database file's permissions.
  if (!exists_no_follow(path)) {
    // O_EXCL leaves alone a file that appeared since the test. A failure here is not reported,
    // since the caller gets the result of Db::open on the same path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX);
}

// A cheap first test that needs no SQLite connection. A file shorter than 16 bytes fails it.
bool has_sqlite_header(const fs::path& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::memcmp(buf, kHeader, sizeof buf) == 0;
}

// The header test comes first because SQLite opens an empty file as an empty, sound database,
// which would otherwise pass.
bool is_valid_sqlite_file(const fs::path& path) {
  if (!has_sqlite_header(path)) return false;
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  // The argument limits the report to one problem; a sound file gives the single row "ok".
  auto st = db->prepare("PRAGMA quick_check(1)");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto answer = st->text(0);
  return answer && *answer == "ok";
}

RestoreFileOps default_restore_file_ops() {
  RestoreFileOps ops;
  ops.copy = [](const fs::path& from, const fs::path& to) {
    CopyOutcome c = copy_private(from, to);
    // Zero means success to the caller, so a failure without a recorded errno becomes EIO.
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
  struct stat st{};
  // A missing database is left alone even when backups exist. stat follows links, so a link to
  // nowhere counts as missing too.
  if (::stat(db_path.c_str(), &st) != 0) return ok_status();
  // Must run before the check, or a write that SQLite could still recover would cause a restore
  // from an older copy.
  recover_interrupted_write(db_path);
  if (is_valid_sqlite_file(db_path)) return ok_status();

  fs::path dir = db_path.parent_path();
  std::vector<fs::path> candidates;
  for (auto& p : list_matching(dir.empty() ? fs::path(".") : dir, [](const std::string& n) {
         return starts_with(n, "orvanel.sqlite.devbak-") || starts_with(n, "orvanel.sqlite.backup-");
       })) {
    // Damaged backups are dropped before times are compared, so a newer bad one cannot beat an
    // older sound one.
    if (is_valid_sqlite_file(p)) candidates.push_back(p);
  }
  // The suffix test leaves out names ending in ".partial", which an interrupted backup can leave
  // behind.
  for (auto& p : list_matching(dir / "backups", [](const std::string& n) {
         return starts_with(n, "orvanel-slot") && ends_with(n, ".sqlite");
       })) {
    if (is_valid_sqlite_file(p)) candidates.push_back(p);
  }
  if (candidates.empty()) {
    return fail(fill("database {} is not a valid SQLite file and no valid local backup was found",
                     {db_path.string()}));
  }
  // Latest modification time; on a tie the one found later wins.
  std::size_t best = 0;
  MTime best_time = modification_time(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    MTime t = modification_time(candidates[i]);
    // With times 10, 20 and 20 the choice moves from index 0 to 1 and then to 2.
    if (t >= best_time) {
      best = i;
      best_time = t;
    }
  }
  const fs::path& chosen = candidates[best];

  // One stamp ties both names to the same attempt. Both files sit beside the database, so the
  // renames stay within one folder.
  std::string stamp = std::to_string(now_ms_or_zero());
  fs::path staging = with_suffix(db_path, (".restore-" + stamp).c_str());
  fs::path preserved = with_suffix(db_path, (".invalid-" + stamp).c_str());

  if (int err = ops.copy(chosen, staging); err != 0) {
    remove_quietly(staging);
    return fail(fill("stage database restore from {} as {}: {}",
                     {chosen.string(), staging.string(), os_error_text(err)}));
  }
  // Checked while the malformed file is still in place, so a bad copy costs only the staging file.
  if (!is_valid_sqlite_file(staging)) {
    remove_quietly(staging);
    return fail(fill("staged database restore from {} did not pass SQLite integrity checking",
                     {chosen.string()}));
  }
  if (int err = ops.rename(db_path, preserved); err != 0) {
    return fail(fill("preserve invalid database {} as {}: {}",
                     {db_path.string(), preserved.string(), os_error_text(err)}));
  }
  // A journal or WAL of the malformed file must not be replayed into the restored copy.
  SideMove side = move_side_files(ops, db_path, preserved);
  // move_side_files has already returned what it moved, so only the main file needs to go back.
  if (!side.ok) {
    (void)ops.rename(preserved, db_path);
    remove_quietly(staging);
    return fail(fill("preserve invalid database {} as {}: {}",
                     {side.failed_from.string(), side.failed_to.string(), os_error_text(side.err)}));
  }
  // Nothing stands at the database's name until this rename succeeds, so a failure has to bring
  // back the malformed file and its side files.
  if (int err = ops.rename(staging, db_path); err != 0) {
    remove_quietly(staging);
    put_back(ops, preserved, db_path);
    return fail(fill("restore database from {} to {}: {}",
                     {chosen.string(), db_path.string(), os_error_text(err)}));
  }
  sync_dir(dir);
  // The last check under the final name, where the preserved file can still be put back. After
  // success it stays on disk.
  if (!is_valid_sqlite_file(db_path)) {
    remove_quietly(db_path);
    put_back(ops, preserved, db_path);
    return fail(fill("restored database from {} did not pass SQLite integrity checking",
                     {chosen.string()}));
  }
  print_line(fill("[database] restored {} from {}; preserved malformed file as {}\n",
                  {db_path.string(), chosen.string(), preserved.string()}));
  return ok_status();
}

// Whole UTC days since the epoch: 172800000 ms is 172800 s, which is day 2. Times before the epoch
// count as day 0.
std::int64_t day_number(std::int64_t ms) {
  if (ms < 0) return 0;
  return ms / 1000 / 86400;
}

// Writes at most one copy per UTC day. It returns nothing, so a failed backup does not stop the
// caller.
void backup_database_daily_at(const fs::path& db_path, std::int64_t now) {
  // Followed like the restore check: a link to nowhere is a missing database, not a damaged one.
  struct stat db_st{};
  if (::stat(db_path.c_str(), &db_st) != 0) return;
  // Keeps a file without the SQLite header from replacing an older copy in a slot.
  if (!has_sqlite_header(db_path)) {
    print_line(fill("[backup] skipped malformed database {}\n", {db_path.string()}));
    return;
  }
  fs::path folder = db_path.parent_path() / "backups";
  if (!create_private_directories(folder)) return;
  std::int64_t today = day_number(now);
  // Day 20000 goes to slot 2 and day 20001 to slot 0, so a slot comes round again after three
  // days.
  fs::path target = folder / ("orvanel-slot" + std::to_string(today % 3) + ".sqlite");
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    std::int64_t mdays = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec) / 86400;
    // The slot's own modification time records when it was filled, so no other state is needed to
    // know that today's copy exists.
    if (mdays == today) return;
  }
  // Written beside the slot and renamed over it, so a crash mid-copy never costs the old copy.
  fs::path partial = with_suffix(target, ".partial");
  CopyOutcome copied = copy_private(db_path, partial);
  int err = copied.err;
  // `err` holds the copy's errno unless the rename fails and overwrites it, so one message serves
  // both failures.
  if (copied.ok && !rename_ok(partial, target, &err)) copied.ok = false;
  if (!copied.ok) {
    remove_quietly(partial);
    print_line(fill("[backup] failed: {}\n", {os_error_text(err)}));
    return;
  }
  sync_dir(folder);
  print_line(fill("[backup] wrote {} ({} bytes)\n",
                  {target.string(), std::to_string(copied.bytes)}));
}

}  // namespace orv

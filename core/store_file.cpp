#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/console.hpp"
#include "core/debug_log.hpp"
#include "core/store_file_steps.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace orv {

namespace file_steps {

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

bool rename_ok(const fs::path& from, const fs::path& to, int* err) {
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

bool is_busy_code(int extended_code) {
  int primary = extended_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
bool is_busy(const DbError& e) { return e.kind == DbError::Kind::Sqlite && is_busy_code(e.extended_code); }

void log_line(const fs::path& dir, const std::string& line) {
  print_line(line);
  std::string message = line;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  debug_log(dir.empty() ? std::string(".") : dir.string(), message);
}

DbEntry db_entry(const fs::path& p) {
  struct stat lst{};
  if (::lstat(p.c_str(), &lst) != 0) return DbEntry::Missing;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return S_ISLNK(lst.st_mode) ? DbEntry::Dangling : DbEntry::Missing;
  if (!S_ISREG(st.st_mode)) return DbEntry::NotRegular;
  return st.st_size == 0 ? DbEntry::Empty : DbEntry::Regular;
}

bool holds_nothing(DbEntry e) { return e == DbEntry::Missing || e == DbEntry::Dangling || e == DbEntry::Empty; }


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

}  // namespace file_steps

using namespace file_steps;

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

DbResult<Db> open_db_at(const fs::path& path) {
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) != 0) {
    // SQLite would create the file world-readable; the conversations are private, and its
    // journals take the database file's permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      // Opening would create the link's target, wherever it points.
      return other_db_error(fill("database {} is a link to a missing file", {path.string()}));
    }
    if (!S_ISREG(st.st_mode)) {
      return other_db_error(fill("database {} is not a regular file", {path.string()}));
    }
  }
  return Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX);
}

DbResult<Db> open_db_read_only_at(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return other_db_error(fill("database {} is not a regular file", {path.string()}));
  }
  return Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

bool has_sqlite_header(const fs::path& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  // Non-blocking, so a FIFO answers at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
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


SqliteFileCheck check_sqlite_file(const fs::path& path, int busy_ms) {
  return check_sqlite_pages(path, busy_ms, true);
}

bool sqlite_can_read(const fs::path& path) {
  if (!has_sqlite_header(path)) return false;
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  auto st = db->prepare("SELECT COUNT(*) FROM sqlite_master");
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

bool is_valid_sqlite_file(const fs::path& path) {
  return check_sqlite_file(path) == SqliteFileCheck::Valid;
}

}  // namespace orv

#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/console.hpp"
#include "core/debug_log.hpp"
#include "core/store_damage.hpp"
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


namespace {

// Writes what `read` gives (bytes read into the buffer at the offset; 0 at the end, -1 with
// errno set on a failure) into a new owner-only file, flushed to disk.
template <class Read>
CopyOutcome write_private(const fs::path& to, Read read) {
  CopyOutcome out;
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (dst < 0) {
    out.err = errno;
    return out;
  }
  (void)::fchmod(dst, 0600);
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = read(buf.data(), buf.size(), static_cast<off_t>(out.bytes));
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
  return out;
}

}  // namespace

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
  out = write_private(to, [in](char* buf, std::size_t n, off_t) { return ::read(in, buf, n); });
  ::close(in);
  return out;
}

CopyOutcome copy_store_private(const fs::path& db_path, const fs::path& to) {
  CopyOutcome out;
  auto db = open_db_read_only_at(db_path);
  if (!db) {
    out.err = EINVAL;
    return out;
  }
  // Its shared lock taken on the file itself, as a read transaction would, but with no page
  // parsed: a file damaged past its header is copied as it is. A writer of another process
  // waits meanwhile, so the copy is of one commit.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods) {
    out.err = EIO;
    return out;
  }
  int rc = SQLITE_BUSY;
  for (int waited = 0; (rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED)) == SQLITE_BUSY && waited < kLockWaitMs;
       ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sqlite3_int64 size = 0;
  if (rc != SQLITE_OK || file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
    if (rc == SQLITE_OK) (void)file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
    out.err = rc == SQLITE_BUSY ? EBUSY : EIO;
    return out;
  }
  out = write_private(to, [file, size](char* buf, std::size_t n, off_t at) -> ssize_t {
    const auto left = static_cast<std::size_t>(std::max<sqlite3_int64>(0, size - at));
    const int amount = static_cast<int>(std::min(n, left));
    if (amount == 0) return 0;
    if (file->pMethods->xRead(file, buf, amount, at) != SQLITE_OK) {
      errno = EIO;
      return -1;
    }
    return amount;
  });
  (void)file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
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

std::string full_disk_hint(int err) {
  return err == ENOSPC || err == EDQUOT ? "; free some space, then start Orvanel again" : "";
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

SqliteFileCheck check_sqlite_file(const fs::path& path, int busy_ms) {
  return check_sqlite_pages(path, busy_ms, true);
}

namespace {

// SQLite's words for a page no table links to: "Page 7: never used" (older versions: "Page 7
// is never used").
bool is_unlinked_page_message(std::string_view text) {
  if (!text.starts_with("Page ")) return false;
  std::size_t i = 5;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 5) return false;
  const std::string_view rest = text.substr(i);
  return rest == ": never used" || rest == " is never used";
}

}  // namespace

constexpr std::string_view kInMain = "*** in database main ***\n";

bool holds_only_unlinked_pages(Db& db) {
  // Every tree is walked before the pages nothing links to are listed, so a first hundred that
  // are all such pages leave no damage to a table untold.
  auto st = db.prepare("PRAGMA quick_check(100)");
  if (!st) return false;
  bool answered = false;
  while (true) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) return answered;
    auto text = st->text(0);
    if (!text) return false;
    // The first message of a list of damage begins with the database it is in, and one row
    // may hold several messages, a line each.
    std::string_view messages = *text;
    if (messages.starts_with(kInMain)) messages.remove_prefix(kInMain.size());
    while (!messages.empty()) {
      const std::size_t end = std::min(messages.find('\n'), messages.size());
      const std::string_view message = messages.substr(0, end);
      if (message != "ok" && !is_unlinked_page_message(message)) return false;
      messages.remove_prefix(std::min(end + 1, messages.size()));
    }
    answered = true;
  }
}

bool is_valid_sqlite_file(const fs::path& path) {
  return check_sqlite_file(path) == SqliteFileCheck::Valid;
}

}  // namespace orv

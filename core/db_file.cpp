#include "core/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/store_damage.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace orv {

DbResult<Db> open_db_at(const fs::path& path) {
  // Nothing more goes into a file this run has seen damaged.
  if (store_damage_met(path)) return other_db_error(kDamagedStoreText);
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
  // Only a regular file is opened: SQLite's open of a FIFO would wait for a writer.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) return false;
  // Read through SQLite's own file, never a descriptor of ours: closing one would drop every
  // lock this process's connections hold on the file (POSIX locks belong to the process), and
  // SQLite keeps its descriptor open while any of them holds one.
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods) {
    return false;
  }
  char buf[16];
  return file->pMethods->xRead(file, buf, sizeof buf, 0) == SQLITE_OK && std::memcmp(buf, kHeader, sizeof buf) == 0;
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

DbResult<Db> open_store(const fs::path& db_path) {
  if (db_path.empty()) return other_db_error("database path not initialized");
  return open_db_at(db_path);
}

DbResult<Db> open_read_store(const fs::path& db_path) {
  if (db_path.empty()) return other_db_error("database path not initialized");
  return open_db_read_only_at(db_path);
}

DbResult<std::optional<std::string>> read_text_for_key(Db& db, std::string_view sql,
                                                       const std::string& key) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind(1, key); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

Result<std::optional<std::string>> read_text_for_key(const ReadStore& store,
                                                     std::string_view sql, const std::string& key) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  return to_result(read_text_for_key(*db, sql, key));
}

}  // namespace orv

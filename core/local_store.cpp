#include "core/local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.hpp"
#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/search_index.hpp"

namespace orv {

std::filesystem::path local_store_path(const std::string& data_dir) {
  return std::filesystem::path(data_dir) / kDatabaseFileName;
}

Status check_data_folder_writable(const std::string& data_dir) {
  // SQLite writes its journal beside the database: a folder that takes no new file would let
  // the store open and then refuse every write. A file made and removed at once says so.
  const std::string probe =
      (std::filesystem::path(data_dir) / (".orvanel-write-check-" + std::to_string(::getpid()))).string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return ok_status();
    }
    if (errno != EEXIST) {
      return fail("the data folder " + data_dir + " cannot be written: " + os_error_text(errno));
    }
    ::unlink(probe.c_str());  // left by a process of this id that ended before removing it
  }
  return fail("the data folder " + data_dir + " cannot be written: " + os_error_text(EEXIST));
}

Status prepare_local_store_folder(const std::string& data_dir) {
  if (auto made = create_private_directories(data_dir); !made) {
    return fail("create app data dir: " + made.error());
  }
  if (auto tightened = tighten_data_folder(data_dir); !tightened) {
    return fail("create app data dir: " + tightened.error());
  }
  return check_data_folder_writable(data_dir);
}

namespace {

// Another program's database at our path is neither set up, copied nor restored over: it stays
// as it is, and start-up says what it is.
Err foreign_store(const std::filesystem::path& db_path) {
  return fail("the file " + db_path.string() +
              " is not an Orvanel store: it holds another program's tables. It was left as it is; "
              "move it away and start Orvanel again.");
}

// `copy_owed`: a clean end left the day's copy to be made beside the work.
Status check_store(const std::filesystem::path& db_path, bool& copy_owed) {
  copy_owed = false;
  // Every page is read after a run that did not end cleanly or when something else has touched
  // the file since. Otherwise the file is as that run's committed writes left it, which the
  // last full check and SQLite's atomic commits vouch for, and a check of its structure does;
  // the day's copy is then left to copy_store_for_the_day_at, which reads the copy whole
  // beside the user's work before it becomes a slot, instead of the store before the first write.
  RestoreFileOps ops = default_restore_file_ops();
  const bool closed_cleanly = take_store_closed_note(db_path);
  ops.read_every_page = !closed_cleanly;
  if (auto restored = restore_database_if_invalid_at(db_path, ops); !restored) return restored;
  // Before the day's copy, which would put the file among the backups. A look that fails
  // (a lock) is left to the set-up, which asks again.
  if (has_sqlite_header(db_path)) {
    auto db = open_db_read_only_at(db_path);
    auto foreign = db ? holds_foreign_tables(*db) : DbResult<bool>(false);
    if (foreign && *foreign) return foreign_store(db_path);
    // The index is written by the turns' own triggers in their transactions: once the file has
    // passed its check it is as sound as the turns, and serves while the upkeep counts it.
    if (db) trust_checked_search_index(*db);
  }
  if (!closed_cleanly) backup_database_daily_at(db_path, now_ms_or_zero());
  copy_owed = closed_cleanly;
  return ok_status();
}

}  // namespace

Status check_local_store(const std::filesystem::path& db_path) {
  bool copy_owed = false;
  return check_store(db_path, copy_owed);
}

Result<std::int64_t> set_up_local_store(const std::filesystem::path& db_path) {
  auto db = open_db_at(db_path);
  if (!db) return db_fail(db.error());
  auto foreign = holds_foreign_tables(*db);
  if (!foreign) return db_fail(foreign.error());
  if (*foreign) return foreign_store(db_path);
  if (auto set_up = init_db_on(*db); !set_up) return fail(set_up.error());
  return static_cast<std::int64_t>(sqlite3_total_changes64(db->handle()));
}

Status open_local_store(const std::string& data_dir) {
  if (auto prepared = prepare_local_store_folder(data_dir); !prepared) return prepared;
  const std::filesystem::path db_path = local_store_path(data_dir);
  bool copy_owed = false;
  if (auto checked = check_store(db_path, copy_owed); !checked) return checked;
  // Still before the set-up: the copy shows the store as the last run left it.
  if (copy_owed) (void)copy_store_for_the_day_at(db_path, now_ms_or_zero());
  if (auto set_up = set_up_local_store(db_path); !set_up) return fail(set_up.error());
  return ok_status();
}

bool store_readable_before_check(const std::filesystem::path& db_path) {
  struct stat st{};
  if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  // A read-only connection cannot replay what a crash left half-written.
  for (const char* side : {"-journal", "-wal"}) {
    struct stat side_st{};
    if (::lstat((db_path.native() + side).c_str(), &side_st) == 0) return false;
  }
  if (!has_sqlite_header(db_path)) return false;
  auto db = open_db_read_only_at(db_path);
  return db && schema_is_current(*db);
}

std::optional<StoreFileIdentity> store_file_identity(const std::filesystem::path& db_path) {
  struct stat st{};
  if (::stat(db_path.c_str(), &st) != 0) return std::nullopt;
  return StoreFileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

DbResult<Db> open_store(const std::filesystem::path& db_path) {
  if (db_path.empty()) return other_db_error("database path not initialized");
  return open_db_at(db_path);
}

DbResult<Db> open_read_store(const std::filesystem::path& db_path) {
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

namespace orv {

Status require_thread(Db& db, const std::string& thread_id) {
  auto st = db.prepare("SELECT 1 FROM threads WHERE id = ?1");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  auto row = st->step();
  if (!row) return db_fail(row.error());
  if (!*row) return fail(kThreadNotFound);
  return ok_status();
}

Status require_changed(const Db& db, const char* refusal) {
  if (db.changes() == 0) return fail(refusal);
  return ok_status();
}

}  // namespace orv

// The start-up store steps against what the field brings: another process holding the
// database, a crash in the middle of a restore, a missing or empty database beside good
// backups, a FIFO in place of a file, two starts at once on a new folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/clock.hpp"
#include "core/data_folder_lock.hpp"
#include "core/store_file.hpp"
#include "core/debug_log.hpp"
#include "core/local_store.hpp"
#include "core/restore_notice.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

Status quiet_restore(const fs::path& db, const RestoreFileOps& ops = default_restore_file_ops()) {
  ::testing::internal::CaptureStdout();
  Status s = restore_database_if_invalid_at(db, ops);
  (void)::testing::internal::GetCapturedStdout();
  return s;
}

// A pipe pair for telling a child when to go on; reads block, so no test waits on the clock.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void put(char c) { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
  char get() {
    char c = 0;
    return ::read(fd[0], &c, 1) == 1 ? c : 0;
  }
  void close_write() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void make_store(const fs::path& db, int threads, int turns) {
  auto conn = open_db_at(db);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(init_db_on(*conn).ok());
  for (int i = 0; i < threads; ++i) {
    ASSERT_TRUE(conn->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                          "VALUES (?1, 'chatgpt', ?1, 't', 1)",
                          "th" + std::to_string(i))
                    .ok());
  }
  for (int i = 0; i < turns; ++i) {
    ASSERT_TRUE(conn->run("INSERT INTO turns (id, thread_id, role, created_at) VALUES (?1, 'th0', 'user', 1)",
                          "tu" + std::to_string(i))
                    .ok());
  }
}

std::int64_t count_rows(const fs::path& db, const std::string& table) {
  auto c = store_counts(db);
  if (!c) return -1;
  return table == "threads" ? c->threads : c->turns;
}

}  // namespace

// Another process in the middle of a write transaction at start-up: its lock is waited for,
// never taken for damage; when it stays, start-up ends with the file and the writer unharmed.
TEST(StoreFaults, ADatabaseLockedByAnotherProcessIsWaitedForNeverRestored) {
  for (bool released_while_waiting : {false, true}) {
    SCOPED_TRACE(released_while_waiting ? "lock released while start-up waits" : "lock stays");
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, 2, 3);
    fs::create_directory(dir / "backups");
    fs::copy_file(db, dir / "backups" / "orvanel-slot0.sqlite");

    Pipe locked, release;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto conn = open_db_at(db);
      if (!conn || !conn->exec("BEGIN EXCLUSIVE").ok()) ::_exit(2);
      if (!conn->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                     "VALUES ('newer', 'claude', 'newer', 'n', 2)")
               .ok()) {
        ::_exit(3);
      }
      locked.put('L');
      (void)release.get();
      ::_exit(conn->exec("COMMIT").ok() ? 0 : 4);
    }
    ASSERT_EQ(locked.get(), 'L');

    RestoreFileOps ops = default_restore_file_ops();
    int seen_locked = 0;
    if (released_while_waiting) {
      ops.lock_wait_ms = 600000;  // the release below ends the wait, not the clock
      ops.on_locked = [&] {
        if (seen_locked++ == 0) release.put('R');
      };
    } else {
      ops.lock_wait_ms = 200;
      ops.on_locked = [&] { ++seen_locked; };
    }
    Status s = quiet_restore(db, ops);
    if (released_while_waiting) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "database " + db.string() +
                               " is in use by another process; close it and start Orvanel again");
      release.put('R');
    }
    EXPECT_GE(seen_locked, 1);
    EXPECT_EQ(wait_child(child), 0) << "the other writer's commit failed";
    EXPECT_TRUE(names_in(dir.path, "orvanel.sqlite.invalid-").empty());
    EXPECT_TRUE(names_in(dir.path, "orvanel.sqlite.restore-").empty());
    EXPECT_EQ(count_rows(db, "threads"), 3);  // the other writer's row is there
    EXPECT_TRUE(restore_records(dir.path).empty());
  }
}

// A kill at each step of a restore; the next start finishes or undoes it, and the database
// ends up restored once, with the damaged file and its side file kept and the restore told.
TEST(StoreFaults, ARestoreKilledAtAnyStepIsFinishedOrUndoneOnTheNextStart) {
  struct Case {
    const char* what;
    bool in_copy;      // killed while the copy is half written
    int rename_call;   // else killed before this rename (1: database aside, 2: its side file, 3: copy in)
  } cases[] = {
      {"half-written staged copy", true, 0},
      {"before the database is moved aside", false, 1},
      {"between moving the database and its side file", false, 2},
      {"between the two renames", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_db(db, "live", 50);
    corrupt_body(db);
    std::string damaged = read_bytes(db);
    write_bytes(dir / "orvanel.sqlite-shm", "stale shared memory");
    fs::create_directory(dir / "backups");
    make_db(dir / "backups" / "orvanel-slot1.sqlite", "backup");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RestoreFileOps ops = default_restore_file_ops();
      auto base_copy = ops.copy;
      auto base_rename = ops.rename;
      int calls = 0;
      if (c.in_copy) {
        ops.copy = [&](const fs::path& from, const fs::path& to) {
          write_bytes(to, read_bytes(from).substr(0, 2048));
          ::raise(SIGKILL);
          return base_copy(from, to);
        };
      } else {
        ops.rename = [&](const fs::path& from, const fs::path& to) {
          if (++calls == c.rename_call) ::raise(SIGKILL);
          return base_rename(from, to);
        };
      }
      int fd = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, 1);
      (void)restore_database_if_invalid_at(db, ops);
      ::_exit(0);
    }
    ASSERT_EQ(wait_child(child), 128 + SIGKILL);

    Status s = quiet_restore(db);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_marker(db), "backup");
    EXPECT_FALSE(fs::exists(dir / "orvanel.sqlite-shm"));
    EXPECT_TRUE(names_in(dir.path, "orvanel.sqlite.restore-").empty());
    auto invalid = names_in(dir.path, "orvanel.sqlite.invalid-");
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_EQ(read_bytes(dir / invalid[0]), damaged);
    EXPECT_EQ(invalid[1], invalid[0] + "-shm");

    auto notices = take_restore_notices(dir.path);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].from, (dir / "backups" / "orvanel-slot1.sqlite").string());
    EXPECT_EQ(notices[0].kept, (dir / invalid[0]).string());
    EXPECT_TRUE(take_restore_notices(dir.path).empty()) << "a notice is handed over once";
    EXPECT_EQ(restore_records(dir.path).size(), 1u);  // the record stays

    // A third start finds nothing to do.
    ASSERT_TRUE(quiet_restore(db).ok());
    EXPECT_EQ(names_in(dir.path, "orvanel.sqlite.invalid-").size(), 2u);
  }
}

// Nothing stored at the database path beside a valid backup is damage, not a first start.
TEST(StoreFaults, AMissingEmptyOrDanglingDatabaseBesideABackupIsRestored) {
  enum Kind { Missing, Empty, Dangling };
  for (Kind kind : {Missing, Empty, Dangling}) {
    SCOPED_TRACE(kind == Missing ? "missing" : kind == Empty ? "empty" : "dangling link");
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    fs::create_directory(dir / "backups");
    make_db(dir / "backups" / "orvanel-slot2.sqlite", "backup");
    // The backup was written on 14 December 2026, at noon UTC.
    const struct timespec written[2] = {{1797249600, 0}, {1797249600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "backups" / "orvanel-slot2.sqlite").c_str(), written, 0), 0);
    if (kind == Empty) write_bytes(db, "");
    if (kind == Dangling) fs::create_symlink(dir / "elsewhere" / "gone.sqlite", db);
    // A journal left by the vanished file must not be replayed into the restored copy.
    write_bytes(dir / "orvanel.sqlite-journal", "journal of a file that is gone");

    ::testing::internal::CaptureStdout();
    Status s = restore_database_if_invalid_at(db);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(fs::is_symlink(db));
    EXPECT_EQ(read_marker(db), "backup");
    EXPECT_FALSE(fs::exists(dir / "orvanel.sqlite-journal"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_NE(out.find("[database] restored"), std::string::npos) << out;
    EXPECT_NE(read_bytes(dir / kDebugLogName).find("[database] restored"), std::string::npos);
    auto notices = take_restore_notices(dir.path);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kept.has_value(), kind != Missing);
    const std::string text = restore_notice_text(notices[0]);
    EXPECT_NE(text.find("orvanel-slot2.sqlite, the backup of 2026-12-14 (UTC)."), std::string::npos) << text;
    // An empty file or a link to nowhere held nothing: what came after the backup is lost.
    if (kind != Missing) {
      EXPECT_NE(text.find("What was written after that backup is lost: the file it replaced cannot be "
                          "read (it was moved aside as " + *notices[0].kept + ")."),
                std::string::npos) << text;
      EXPECT_EQ(text.find("kept"), std::string::npos) << text;
    }
    if (kind == Missing) EXPECT_NE(text.find("No database file was found in its place."), std::string::npos);
  }
}

// The notice says the later changes are kept only where SQLite can still read the file that held
// them; a zero-filled store holds nothing to get back.
TEST(StoreFaults, TheRestoreNoticeSaysKeptOnlyForAFileSqliteCanRead) {
  enum Damage { ZeroFilled, GarbageAfterTheHeader, OneDataPageDamaged };
  for (Damage damage : {ZeroFilled, GarbageAfterTheHeader, OneDataPageDamaged}) {
    SCOPED_TRACE(static_cast<int>(damage));
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_db(db, "written after the backup", 200);
    std::string bytes = read_bytes(db);
    if (damage == ZeroFilled) bytes.assign(122880, '\0');
    if (damage == GarbageAfterTheHeader) {
      for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i & 0xff));
    }
    if (damage == OneDataPageDamaged) {
      for (std::size_t i = bytes.size() - 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x5A);
    }
    write_bytes(db, bytes);
    fs::create_directory(dir / "backups");
    make_db(dir / "backups" / "orvanel-slot0.sqlite", "backup");
    ASSERT_TRUE(quiet_restore(db).ok());
    ASSERT_EQ(read_marker(db), "backup");
    auto notices = take_restore_notices(dir.path);
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_TRUE(notices[0].kept);
    const std::string text = restore_notice_text(notices[0]);
    const bool readable = damage == OneDataPageDamaged;
    EXPECT_EQ(read_marker(*notices[0].kept) == "written after the backup", readable);
    EXPECT_EQ(text.find("it is in the file it replaced, kept as " + *notices[0].kept + ".") != std::string::npos,
              readable) << text;
    EXPECT_EQ(text.find("What was written after that backup is lost") != std::string::npos, !readable) << text;
  }
}

TEST(StoreFaults, NothingStoredAndNoBackupIsAFirstStartExceptADanglingLink) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  write_bytes(db, "");  // the first run killed before the schema was written
  ASSERT_TRUE(quiet_restore(db).ok());
  auto conn = open_db_at(db);
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(init_db_on(*conn).ok());

  ScratchDir dir2;
  fs::path link = dir2 / "orvanel.sqlite";
  fs::path target = dir2 / "outside" / "target.sqlite";
  fs::create_directory(dir2 / "outside");
  fs::create_symlink(target, link);
  Status s = quiet_restore(link);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "database " + link.string() +
                           " is a link to a missing file and no valid local backup was found");
  auto opened = open_db_at(link);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(db_error_text(opened.error()), "database " + link.string() + " is a link to a missing file");
  EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
}

// A FIFO answers at once wherever a file is read: the database, a backup, the debug log.
TEST(StoreFaults, AFifoOrFolderAtTheDatabasePathIsRefusedWithoutHanging) {
  ::alarm(60);  // a hang fails the test instead of stalling the run
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  fs::create_directory(dir / "backups");
  ASSERT_EQ(::mkfifo((dir / "backups" / "orvanel-slot0.sqlite").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / kDebugLogName).c_str(), 0600), 0);
  Status s = quiet_restore(db);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "database " + db.string() + " is not a regular file; move it away and start again");
  EXPECT_FALSE(has_sqlite_header(dir / "backups" / "orvanel-slot0.sqlite"));
  auto opened = open_db_at(db);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(db_error_text(opened.error()), "database " + db.string() + " is not a regular file");
  debug_log(dir.path, "into a fifo");

  fs::remove(db);
  fs::create_directory(db);
  EXPECT_FALSE(quiet_restore(db).ok());
  ::alarm(0);
}

// A daily copy never replaces a slot holding rows that the live database lost without a delete.
TEST(StoreFaults, ABackupNeverReplacesASlotWithFewerRowsUnlessDeletesExplainThem) {
  struct Case {
    const char* what;
    int threads, turns;            // of the live database
    const char* deletes;           // run on it after the slot was taken
    bool slot_kept;
  } cases[] = {
      {"fresh empty database", 0, 0, "", true},
      {"a thread fewer, not deleted", 1, 4, "", true},
      {"more rows", 3, 6, "", false},
      {"the user deleted a thread and its turns", 2, 4,
       "DELETE FROM turns WHERE id IN ('tu2', 'tu3'); DELETE FROM threads WHERE id = 'th1';", false},
  };
  const std::int64_t day = 86400000;
  const std::int64_t now = 20001 * day;  // slot 20001 % 3 == 0
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    fs::create_directory(dir / "backups");
    fs::path slot = dir / "backups" / "orvanel-slot0.sqlite";
    fs::path other = dir / "backups" / "orvanel-slot0-smaller.sqlite";
    if (std::string(c.deletes).empty()) {
      make_store(slot, 2, 4);
      make_store(db, c.threads, c.turns);
    } else {
      make_store(db, c.threads, c.turns);
      fs::copy_file(db, slot);
      auto conn = open_db_at(db);
      ASSERT_TRUE(conn->exec(c.deletes).ok());
    }
    set_mtime(slot, (now - 3 * day) / 1000);
    ::testing::internal::CaptureStdout();
    backup_database_daily_at(db, now);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.slot_kept) {
      EXPECT_EQ(count_rows(slot, "threads"), 2);
      EXPECT_EQ(count_rows(slot, "turns"), 4);
      EXPECT_EQ(count_rows(other, "threads"), c.threads);
      EXPECT_NE(out.find("[backup] kept " + slot.string()), std::string::npos) << out;
    } else {
      EXPECT_EQ(count_rows(slot, "threads"), count_rows(db, "threads"));
      EXPECT_EQ(count_rows(slot, "turns"), count_rows(db, "turns"));
      EXPECT_FALSE(fs::exists(other));
      EXPECT_EQ(out.rfind("[backup] wrote " + slot.string(), 0), 0u) << out;
    }
  }
}

// Two processes run the store steps at once on a new folder, a hundred times.
TEST(StoreFaults, TwoStartsRacingOnANewFolderBothSucceed) {
  int failed_rounds = 0;
  std::string first_error;
  for (int round = 0; round < 100; ++round) {
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    Pipe go, report;
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        go.close_write();
        (void)go.get();  // both start when the parent lets go
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        Status s = restore_database_if_invalid_at(db);
        if (s) backup_database_daily_at(db, now_ms_or_zero());
        if (s) {
          auto conn = open_db_at(db);
          s = conn ? init_db_on(*conn) : Status(db_fail(conn.error()));
        }
        if (!s) {
          std::string line = s.error() + "\n";
          (void)!::write(report.fd[1], line.data(), line.size());
        }
        ::_exit(s ? 0 : 1);
      }
    }
    go.close_write();
    int bad = 0;
    for (pid_t kid : kids) bad += wait_child(kid) != 0;
    if (bad) {
      ++failed_rounds;
      report.close_write();
      if (first_error.empty()) {
        char buf[512] = {};
        (void)!::read(report.fd[0], buf, sizeof buf - 1);
        first_error = buf;
      }
    }
  }
  EXPECT_EQ(failed_rounds, 0) << first_error;
}

// The second start names who holds the folder: the program (switch to its window) or the
// command-line tool (no window to switch to).
TEST(StoreFaults, TheDataFolderLockHeldByAnotherProcessRefusesASecondStart) {
  struct Case {
    std::string holder;
    std::function<std::string(const std::string& dir, pid_t pid)> said;
  } cases[] = {
      {"", [](const std::string& dir, pid_t pid) {
         return "Orvanel is already running with the data folder " + dir + " (process " + std::to_string(pid) +
                "); switch to that window, or quit it before starting Orvanel again.";
       }},
      {kCommandLineHolder, [](const std::string& dir, pid_t pid) {
         return "The command-line tool orvanel-call (process " + std::to_string(pid) + ") is using the data folder " +
                dir + "; wait for it to finish, or end it, then start Orvanel again.";
       }},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Pipe locked, release;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto held = lock_data_folder(dir.path, c.holder);
      if (!held) ::_exit(2);
      locked.put('L');
      (void)release.get();
      ::_exit(0);
    }
    ASSERT_EQ(locked.get(), 'L');
    auto second = lock_data_folder(dir.path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), c.said(dir.path, child));
    release.put('R');
    ASSERT_EQ(wait_child(child), 0);
    // The kernel drops the lock with its process: the next start takes it.
    auto third = lock_data_folder(dir.path);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(mode_of(dir / kDataFolderLockName), 0600u);
  }
}

// A start that meets the lock while its holder has not yet written its own line (the file still
// names the holder before it, now ended, or holds nothing) never names that stale holder.
TEST(StoreFaults, ARefusalNeverNamesAHolderThatHasEnded) {
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(wait_child(ended), 0);
  for (const std::string stale : {std::to_string(ended) + "\n", std::string(), std::to_string(ended)}) {
    ScratchDir dir;
    const std::string lock_file = (dir / kDataFolderLockName).string();
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::pwrite(fd, stale.data(), stale.size(), 0), static_cast<ssize_t>(stale.size()));
    auto second = lock_data_folder(dir.path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Orvanel is already running with the data folder " + dir.path +
                                  "; switch to that window, or quit it before starting Orvanel again.")
        << "stale line " << stale;
    ::close(fd);
  }
}

// A folder an earlier version made 0755, with a world-readable log, is made owner-only; a log
// created now is owner-only from the start.
TEST(StoreFaults, AnExistingDataFolderIsTightened) {
  ScratchDir dir;
  ::chmod(dir.path.c_str(), 0755);
  write_bytes(dir / kDebugLogName, "old line\n");
  ::chmod((dir / kDebugLogName).c_str(), 0644);
  fs::create_directory(dir / "backups");
  ::chmod((dir / "backups").c_str(), 0755);
  make_db(dir / "backups" / "orvanel-slot0.sqlite", "b");
  ::chmod((dir / "backups" / "orvanel-slot0.sqlite").c_str(), 0644);
  write_bytes(dir / "preferences.json", "{}");
  ::chmod((dir / "preferences.json").c_str(), 0664);
  fs::create_directories(dir / "webview" / "cookies");
  ::chmod((dir / "webview").c_str(), 0755);

  ASSERT_TRUE(tighten_data_folder(dir.path).ok());
  EXPECT_EQ(mode_of(dir.path), 0700u);
  EXPECT_EQ(mode_of(dir / kDebugLogName), 0600u);
  EXPECT_EQ(mode_of(dir / "backups"), 0700u);
  EXPECT_EQ(mode_of(dir / "backups" / "orvanel-slot0.sqlite"), 0600u);
  EXPECT_EQ(mode_of(dir / "preferences.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "webview"), 0700u);

  ScratchDir fresh;
  debug_log(fresh.path, "first line");
  EXPECT_EQ(mode_of(fresh / kDebugLogName), 0600u);
  EXPECT_FALSE(tighten_data_folder(fresh / "no-such-folder").ok());
}

// A folder the program cannot write in (here: its owner took the write bit away) would let the
// store open and every later write fail; start-up refuses it with a clear text instead, and
// leaves the folder as it found it.
TEST(StoreFaults, ADataFolderThatCannotBeWrittenIsRefusedAtStart) {
  ScratchDir dir;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(open_local_store(dir.path).ok());
  (void)::testing::internal::GetCapturedStdout();
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(dir.path.c_str(), kNobody, kNobody), 0);
  }
  Pipe report;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root writes anywhere: the check runs as the folder's owner.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    if (::chmod(dir.path.c_str(), 0500) != 0) ::_exit(4);
    ::testing::internal::CaptureStdout();
    Status s = open_local_store(dir.path);
    (void)::testing::internal::GetCapturedStdout();
    std::string text = s.ok() ? std::string("opened") : s.error();
    (void)!::write(report.fd[1], text.data(), text.size());
    (void)::chmod(dir.path.c_str(), 0700);
    ::_exit(0);
  }
  report.close_write();
  ASSERT_EQ(wait_child(child), 0);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(report.fd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "the data folder " + dir.path + " cannot be written: Permission denied (os error 13)");
  if (root) ::chown(dir.path.c_str(), 0, 0);
  ::chmod(dir.path.c_str(), 0700);
  EXPECT_TRUE(check_data_folder_writable(dir.path).ok());
}

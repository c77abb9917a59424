#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/schema.hpp"
#include "core/restore_notice.hpp"
#include "core/store_file.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct Restore {
  Status status = ok_status();
  std::string out;
};

Restore restore(const fs::path& db, const RestoreFileOps& ops = default_restore_file_ops()) {
  ::testing::internal::CaptureStdout();
  Restore r;
  r.status = restore_database_if_invalid_at(db, ops);
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

std::string backup(const fs::path& db, std::int64_t now) {
  ::testing::internal::CaptureStdout();
  backup_database_daily_at(db, now);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(DatabaseFile, HeaderAndValidity) {
  ScratchDir dir;
  make_db(dir / "good.sqlite", "good");
  write_bytes(dir / "short", std::string("SQLite format", 13));
  write_bytes(dir / "other", std::string(64, 'x'));
  write_bytes(dir / "header-only", std::string("SQLite format 3\0", 16));
  write_bytes(dir / "empty", "");
  make_db(dir / "damaged.sqlite", "damaged", 50);
  corrupt_body(dir / "damaged.sqlite");
  struct Case {
    const char* name;
    bool header;
    bool valid;
  } cases[] = {{"good.sqlite", true, true},    {"missing", false, false},
               {"short", false, false},        {"other", false, false},
               {"empty", false, false},        {"header-only", true, false},
               {"damaged.sqlite", true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(has_sqlite_header(dir / c.name), c.header) << c.name;
    EXPECT_EQ(is_valid_sqlite_file(dir / c.name), c.valid) << c.name;
  }
}

TEST(DatabaseFile, MissingOrValidDatabaseIsLeftAlone) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  Restore r = restore(db);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(backup(db, now_ms_or_zero()), "");
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(dir / "backups"));
  // A link to nowhere is nothing to back up (the restore check refuses it; see the store faults).
  fs::create_symlink(dir / "gone.sqlite", db);
  EXPECT_EQ(backup(db, now_ms_or_zero()), "");
  EXPECT_FALSE(fs::exists(dir / "backups"));
  fs::remove(db);

  make_db(db, "live");
  std::string before = read_bytes(db);
  r = restore(db);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_bytes(db), before);
}

TEST(DatabaseFile, NoValidCandidateFailsWithTheText) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  write_bytes(db, "garbage that is not a database");
  write_bytes(dir / "orvanel.sqlite.backup-1", "also garbage");
  fs::create_directory(dir / "backups");
  make_db(dir / "backups" / "orvanel-slot0.sqlite.old", "wrong suffix");
  make_db(dir / "backups" / "other-slot1.sqlite", "wrong prefix");
  Restore r = restore(db);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "database " + db.string() +
                                  " is not a valid SQLite file and no valid local backup was found");
  EXPECT_EQ(read_bytes(db), "garbage that is not a database");
}

TEST(DatabaseFile, RestorePicksTheNewestValidCandidateAndTiesGoToTheLaterKind) {
  struct Case {
    const char* what;
    std::int64_t devbak, backup, slot, damaged;  // modification times (seconds)
    const char* winner;
  } cases[] = {
      {"newest wins", 5000, 9000, 7000, 99999, "backup"},
      {"beside tie: slot found later wins", 3000, 9000, 9000, 99999, "slot"},
      {"yesterday's slot beats an older backup", 1000, 86400 * 10, 86400 * 11, 99999, "slot"},
      {"devbak newest", 9500, 9000, 9000, 1, "devbak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_db(db, "live", 50);
    corrupt_body(db);
    std::string damaged_bytes = read_bytes(db);
    make_db(dir / "orvanel.sqlite.devbak-a", "devbak");
    make_db(dir / "orvanel.sqlite.backup-b", "backup");
    fs::create_directory(dir / "backups");
    make_db(dir / "backups" / "orvanel-slot2.sqlite", "slot");
    make_db(dir / "backups" / "orvanel-slot1.sqlite", "damaged slot", 50);
    corrupt_body(dir / "backups" / "orvanel-slot1.sqlite");
    set_mtime(dir / "orvanel.sqlite.devbak-a", c.devbak);
    set_mtime(dir / "orvanel.sqlite.backup-b", c.backup);
    set_mtime(dir / "backups" / "orvanel-slot2.sqlite", c.slot);
    set_mtime(dir / "backups" / "orvanel-slot1.sqlite", c.damaged);
    // A side file of the damaged database must follow it, not be taken for the copy's own.
    write_bytes(dir / "orvanel.sqlite-shm", "stale shared memory");

    Restore r = restore(db);
    ASSERT_TRUE(r.status.ok()) << r.status.error();
    EXPECT_EQ(read_marker(db), c.winner);
    EXPECT_TRUE(is_valid_sqlite_file(db));
    EXPECT_EQ(mode_of(db), 0600u);

    auto invalid = names_in(dir.path, "orvanel.sqlite.invalid-");
    ASSERT_EQ(invalid.size(), 2u);  // the file and its side file
    EXPECT_EQ(read_bytes(dir / invalid[0]), damaged_bytes);
    EXPECT_EQ(invalid[1], invalid[0] + "-shm");
    EXPECT_EQ(read_bytes(dir / invalid[1]), "stale shared memory");
    EXPECT_FALSE(fs::exists(dir / "orvanel.sqlite-shm"));
    EXPECT_TRUE(names_in(dir.path, "orvanel.sqlite.restore-").empty());

    fs::path chosen = std::string(c.winner) == "slot" ? dir / "backups" / "orvanel-slot2.sqlite"
                      : std::string(c.winner) == "backup" ? dir / "orvanel.sqlite.backup-b"
                                                          : dir / "orvanel.sqlite.devbak-a";
    EXPECT_EQ(r.out, "[database] restored " + db.string() + " from " + chosen.string() +
                         "; preserved malformed file as " + (dir / invalid[0]).string() + "\n");
    EXPECT_EQ(read_marker(chosen), c.winner);  // the candidate itself is untouched
  }
}

TEST(DatabaseFile, FailedRestoreStepsPutTheOriginalBack) {
  enum Fail { StagedCorrupt, CopyFails, PreserveFails, MoveInFails, RestoredCorrupt };
  struct Case {
    Fail fail;
    const char* text;  // the error's start
  } cases[] = {
      {StagedCorrupt, "staged database restore from "},
      {CopyFails, "stage database restore from "},
      {PreserveFails, "preserve invalid database "},
      {MoveInFails, "restore database from "},
      {RestoredCorrupt, "restored database from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_db(db, "live", 50);
    corrupt_body(db);
    std::string damaged_bytes = read_bytes(db);
    write_bytes(dir / "orvanel.sqlite-shm", "leftover shm");
    make_db(dir / "orvanel.sqlite.backup-1", "backup");

    RestoreFileOps ops = default_restore_file_ops();
    auto base_copy = ops.copy;
    auto base_rename = ops.rename;
    auto is_staged = [](const fs::path& p) {
      return p.filename().string().rfind("orvanel.sqlite.restore-", 0) == 0;
    };
    switch (c.fail) {
      case StagedCorrupt:
        ops.copy = [](const fs::path&, const fs::path& to) {
          write_bytes(to, std::string("SQLite format 3\0", 16) + std::string(4000, 'z'));
          return 0;
        };
        break;
      case CopyFails:
        ops.copy = [](const fs::path&, const fs::path&) { return EACCES; };
        break;
      case PreserveFails:
        ops.rename = [=](const fs::path& from, const fs::path& to) {
          return from == db ? EPERM : base_rename(from, to);
        };
        break;
      case MoveInFails:
        ops.rename = [=](const fs::path& from, const fs::path& to) {
          return is_staged(from) ? EXDEV : base_rename(from, to);
        };
        break;
      case RestoredCorrupt:
        ops.rename = [=](const fs::path& from, const fs::path& to) {
          int rc = base_rename(from, to);
          if (rc == 0 && is_staged(from)) write_bytes(to, std::string("SQLite format 3\0", 16) + "zz");
          return rc;
        };
        break;
    }
    (void)base_copy;
    Restore r = restore(db, ops);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().rfind(c.text, 0), 0u) << r.status.error();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_bytes(db), damaged_bytes);
    EXPECT_EQ(read_bytes(dir / "orvanel.sqlite-shm"), "leftover shm");
    EXPECT_TRUE(names_in(dir.path, "orvanel.sqlite.invalid-").empty());
    // Only the failed rename of the database itself leaves the staged copy, as it was.
    EXPECT_EQ(names_in(dir.path, "orvanel.sqlite.restore-").size(), c.fail == PreserveFails ? 1u : 0u);
    EXPECT_EQ(read_marker(dir / "orvanel.sqlite.backup-1"), "backup");
  }
  // The texts in full, for the two whose wording carries only the candidate.
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  write_bytes(db, "bad");
  make_db(dir / "orvanel.sqlite.backup-1", "backup");
  RestoreFileOps ops = default_restore_file_ops();
  ops.copy = [](const fs::path&, const fs::path& to) {
    write_bytes(to, "not a database");
    return 0;
  };
  Restore r = restore(db, ops);
  EXPECT_EQ(r.status.error(), "staged database restore from " +
                                  (dir / "orvanel.sqlite.backup-1").string() +
                                  " did not pass SQLite integrity checking");
}

TEST(DatabaseFile, DailyBackupFillsThreeSlotsByUtcDay) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  make_db(db, "live");
  const std::int64_t day = 86400000;
  const std::int64_t d0 = 20000 * day + 3600000;  // day 20000: slot 20000 % 3 == 2
  auto slot = [&](int n) { return dir / "backups" / ("orvanel-slot" + std::to_string(n) + ".sqlite"); };
  auto size = std::to_string(fs::file_size(db));
  // Each written copy gets the modification time of its simulated day.
  auto run_day = [&](std::int64_t now) {
    std::string out = backup(db, now);
    int s = static_cast<int>((now / day) % 3);
    if (!out.empty()) set_mtime(slot(s), now / 1000);
    return out;
  };

  EXPECT_EQ(run_day(d0), "[backup] wrote " + slot(2).string() + " (" + size + " bytes)\n");
  EXPECT_EQ(mode_of(dir / "backups"), 0700u);
  EXPECT_EQ(mode_of(slot(2)), 0600u);
  EXPECT_EQ(run_day(d0 + 3600000), "");  // same UTC day: nothing
  EXPECT_EQ(run_day(d0 + day), "[backup] wrote " + slot(0).string() + " (" + size + " bytes)\n");
  EXPECT_EQ(run_day(d0 + 2 * day), "[backup] wrote " + slot(1).string() + " (" + size + " bytes)\n");
  make_db(dir / "other.sqlite", "newer");
  fs::copy_file(dir / "other.sqlite", db, fs::copy_options::overwrite_existing);
  size = std::to_string(fs::file_size(db));
  EXPECT_EQ(run_day(d0 + 3 * day), "[backup] wrote " + slot(2).string() + " (" + size + " bytes)\n");
  EXPECT_EQ(read_marker(slot(2)), "newer");  // the fourth day overwrote the first day's slot
  EXPECT_EQ(read_marker(slot(0)), "live");
  EXPECT_TRUE(names_in(dir / "backups", "orvanel-slot2.sqlite.").empty());
}

TEST(DatabaseFile, BackupGuardIsTheHeaderAlone) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  write_bytes(db, "no header here");
  EXPECT_EQ(backup(db, now_ms_or_zero()), "[backup] skipped malformed database " + db.string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "backups"));

  fs::remove(db);
  make_db(db, "damaged", 50);
  corrupt_body(db);
  std::string out = backup(db, now_ms_or_zero());
  EXPECT_EQ(out.rfind("[backup] wrote ", 0), 0u) << out;
}

TEST(DatabaseFile, BackupFailuresOnlyReport) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  make_db(db, "live");
  std::int64_t now = now_ms_or_zero();
  std::string slot = "orvanel-slot" + std::to_string(day_number(now) % 3) + ".sqlite";
  fs::create_directories(dir / "backups" / (slot + ".partial"));  // the copy cannot be written
  std::string out = backup(db, now);
  EXPECT_EQ(out.rfind("[backup] failed: ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');

  ScratchDir dir2;
  fs::path db2 = dir2 / "orvanel.sqlite";
  make_db(db2, "live");
  write_bytes(dir2 / "backups", "a file where the folder should be");
  EXPECT_EQ(backup(db2, now), "[backup] failed: " + (dir2 / "backups").string() + " is a file, not a folder\n");
}

TEST(DatabaseFile, DayNumberIsTheUtcDay) {
  EXPECT_EQ(day_number(0), 0);
  EXPECT_EQ(day_number(-5), 0);
  EXPECT_EQ(day_number(86399999), 0);
  EXPECT_EQ(day_number(86400000), 1);
}

TEST(DatabaseFile, OpenCreatesAPrivateFile) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  {
    auto conn = open_db_at(db);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);").ok());
  }
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_TRUE(is_valid_sqlite_file(db));
  ASSERT_TRUE(create_private_directories(dir / "a" / "b" / "c").ok());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
  auto bad = open_db_at(dir / "no-such-folder" / "x.sqlite");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(db_error_text(bad.error()), "unable to open database file");
}

namespace {

// A store of this program whose one thread's title names the file's role, with turns enough
// to fill the second half of the file.
void make_store(const fs::path& p, const std::string& role) {
  auto db = open_db_at(p);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(init_db_on(*db).ok());
  ASSERT_TRUE(db->run("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                      "VALUES ('role', 'chatgpt', 'conv', ?1, 1, 'local')",
                      role)
                  .ok());
  ASSERT_TRUE(db->exec("BEGIN").ok());
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) VALUES (?1, 'role', 'user', ?2, ?3)",
                        "turn_" + std::to_string(i), std::string(2000, static_cast<char>('a' + i % 26)), i)
                    .ok());
  }
  ASSERT_TRUE(db->exec("COMMIT").ok());
}

std::string role_of(const fs::path& p) {
  auto db = open_db_read_only_at(p);
  if (!db) return "<open failed>";
  auto role = read_text_for_key(*db, "SELECT title FROM threads WHERE id = ?1", "role");
  return role && *role ? **role : "<no role>";
}

// Damage in the second half of the file, where the turns lie: the file opens and lists its
// tables, and only a read of every page finds it. The file keeps its size and modification time
// when `keep_stamp` is set.
void corrupt_second_half(const fs::path& p, bool keep_stamp) {
  struct stat before{};
  ::stat(p.c_str(), &before);
  std::string bytes = read_bytes(p);
  for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x5A ^ (i & 0xff));
  write_bytes(p, bytes);
  if (!keep_stamp) return;
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace

TEST(StoreCheck, EveryPageIsReadUnlessTheLastRunClosedTheUntouchedFileAndTheDayIsCopied) {
  struct Case {
    const char* what;
    bool closed_cleanly;   // the last run noted the file at its end
    bool keep_stamp;       // the damage left size and modification time as noted
    bool journal;          // a journal lies beside the store
    bool copied_today;     // the day's copy is already made
    bool restored;
  };
  const Case cases[] = {
      {"a run that did not end cleanly", false, true, false, true, true},
      {"written to since the clean end", true, false, false, true, true},
      {"a journal beside it", true, true, true, true, true},
      // The day's copy is read whole instead, beside the user's work (DayCopy below).
      {"the first start of the day", true, true, false, false, false},
      {"untouched since a clean end, the day copied", true, true, false, true, false},
  };
  const std::int64_t today = day_number(now_ms_or_zero());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, "live");
    fs::create_directories(dir / "backups");
    // The copy to restore from: today's slot, or when the day is not copied yet, yesterday's.
    fs::path slot = dir / "backups" / ("orvanel-slot" + std::to_string((today - (c.copied_today ? 0 : 1)) % 3) + ".sqlite");
    make_store(slot, "copy");
    set_mtime(slot, (today - (c.copied_today ? 0 : 1)) * 86400 + 60);
    if (c.closed_cleanly) note_store_closed(db);
    corrupt_second_half(db, c.keep_stamp);
    if (c.journal) write_bytes(fs::path(db.native() + "-journal"), "");
    ::testing::internal::CaptureStdout();
    Status checked = check_local_store(db);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(role_of(db), c.restored ? "copy" : "live");
    EXPECT_FALSE(fs::exists(db.native() + ".closed"));  // a note serves one start only
    if (!c.restored) {
      // The next start without a clean end in between reads every page, and restores.
      ::testing::internal::CaptureStdout();
      checked = check_local_store(db);
      (void)::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(role_of(db), "copy");
    }
  }
}

TEST(StoreCheck, NoNoteWhileAWriteIsOnItsWay) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  make_db(db, "live");
  write_bytes(fs::path(db.native() + "-journal"), "");
  note_store_closed(db);
  EXPECT_FALSE(fs::exists(db.native() + ".closed"));
  fs::remove(db.native() + "-journal");
  note_store_closed(db);
  EXPECT_TRUE(take_store_closed_note(db));
  EXPECT_FALSE(take_store_closed_note(db));
}

namespace {

std::int64_t turns_named(const fs::path& p, const std::string& id) {
  auto db = open_db_read_only_at(p);
  if (!db) return -1;
  auto n = read_text_for_key(*db, "SELECT CAST(count(*) AS TEXT) FROM turns WHERE id = ?1", id);
  return n && *n ? std::stoll(**n) : -1;
}

fs::path todays_slot(const fs::path& db, std::int64_t now) {
  return db.parent_path() / "backups" / ("orvanel-slot" + std::to_string(day_number(now) % 3) + ".sqlite");
}

Status quiet_check(const fs::path& db) {
  ::testing::internal::CaptureStdout();
  Status checked = check_local_store(db);
  (void)::testing::internal::GetCapturedStdout();
  return checked;
}

DayCopyOutcome quiet_copy(const fs::path& db, std::int64_t now, const DayCopySteps& steps = {}) {
  ::testing::internal::CaptureStdout();
  DayCopyOutcome made = copy_store_for_the_day_at(db, now, steps);
  (void)::testing::internal::GetCapturedStdout();
  return made;
}

}  // namespace

// After a clean end the first start of the day checks the structure only and leaves the copy
// owed, so the set-up and a write go first; the copy that ends holds the write made between its
// steps. After an end that was not clean the copy is made before the set-up, as it always was.
TEST(DayCopy, TheFirstStartOfTheDayWritesBeforeTheCopyAndTheCopyHoldsTheWrite) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "after a clean end" : "after an end that was not clean");
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, "live");
    const std::int64_t now = now_ms_or_zero();
    if (clean) note_store_closed(db);
    ASSERT_TRUE(quiet_check(db).ok());
    EXPECT_EQ(fs::exists(todays_slot(db, now)), !clean);
    EXPECT_EQ(daily_backup_due_at(db, now), clean);
    ASSERT_TRUE(set_up_local_store(db).ok());
    if (!clean) continue;

    int steps_seen = 0;
    bool wrote = false;
    DayCopySteps steps;
    steps.pages_per_step = 4;
    steps.between_steps = [&] {
      if (++steps_seen != 3) return;
      // A command's write between two steps goes through at once, the copy not done.
      EXPECT_FALSE(fs::exists(todays_slot(db, now)));
      auto conn = open_store(db);
      ASSERT_TRUE(conn.ok());
      wrote = conn->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                        "VALUES ('late', 'role', 'user', 'written mid-copy', 9999)")
                  .ok();
    };
    EXPECT_EQ(quiet_copy(db, now, steps), DayCopyOutcome::Written);
    EXPECT_TRUE(wrote);
    ASSERT_GE(steps_seen, 3);
    EXPECT_TRUE(is_valid_sqlite_file(todays_slot(db, now)));
    EXPECT_EQ(turns_named(todays_slot(db, now), "late"), 1);
    EXPECT_EQ(turns_named(todays_slot(db, now), "turn_399"), 1);
    EXPECT_EQ(mode_of(todays_slot(db, now)), 0600u);
    EXPECT_TRUE(names_in(dir / "backups", "orvanel-slot" + std::to_string(day_number(now) % 3) + ".sqlite.").empty());
    EXPECT_EQ(quiet_copy(db, now), DayCopyOutcome::NotDue);
  }
}

// Commands committing all through the copy (an import, the index's batches) restart the online
// backup each time; the copy still ends, and holds the last of them.
TEST(DayCopy, AStoreWrittenEveryFewStepsStillGetsItsCopy) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  make_store(db, "live");
  const std::int64_t now = now_ms_or_zero();
  auto conn = open_store(db);
  ASSERT_TRUE(conn.ok());
  int steps_seen = 0;
  int writes = 0;
  DayCopySteps steps;
  steps.pages_per_step = 4;
  steps.between_steps = [&] {
    if (++steps_seen % 2 != 0) return;
    ASSERT_TRUE(conn->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                          "VALUES (?1, 'role', 'user', 'written mid-copy', 9999)",
                          "busy_" + std::to_string(writes))
                    .ok());
    ++writes;
  };
  // Far more steps than a copy that ends needs: given up instead of run for ever.
  steps.stop = [&] { return steps_seen > 400; };
  EXPECT_EQ(quiet_copy(db, now, steps), DayCopyOutcome::Written) << steps_seen << " steps";
  ASSERT_GT(writes, 0);
  EXPECT_EQ(turns_named(todays_slot(db, now), "busy_" + std::to_string(writes - 1)), 1);
  EXPECT_EQ(turns_named(todays_slot(db, now), "turn_399"), 1);
}

// Damage that the structure check after a clean end cannot see: the copy finds it, becomes no
// slot, the older slot stays, the run's clean end notes nothing, the workspace is told at the
// next start, and that start reads every page and restores.
TEST(DayCopy, ADamagedCopyNeverBecomesASlot) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  make_store(db, "live");
  const std::int64_t now = now_ms_or_zero();
  fs::create_directories(dir / "backups");
  fs::path slot = todays_slot(db, now);
  make_store(slot, "copy");
  set_mtime(slot, (day_number(now) - 3) * 86400 + 60);  // three days old: due to be replaced
  note_store_closed(db);
  corrupt_second_half(db, true);
  ASSERT_TRUE(quiet_check(db).ok());
  EXPECT_EQ(role_of(db), "live");

  EXPECT_EQ(quiet_copy(db, now), DayCopyOutcome::Damaged);
  EXPECT_EQ(role_of(slot), "copy");
  EXPECT_TRUE(is_valid_sqlite_file(slot));
  EXPECT_EQ(names_in(dir / "backups", "orvanel-slot"), std::vector<std::string>{slot.filename().string()});
  EXPECT_TRUE(store_copy_found_damaged(db));
  note_store_closed(db);
  EXPECT_FALSE(fs::exists(db.native() + ".closed"));
  auto notices = take_backup_notices(dir.path);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("the copy of " + db.string() + " did not pass SQLite integrity checking"), std::string::npos)
      << notices[0];

  ASSERT_TRUE(quiet_check(db).ok());
  EXPECT_EQ(role_of(db), "copy");
}

// A copy killed mid-way leaves no slot and no file a restore would take; the next copy starts
// afresh. A copy stopped by a quit leaves nothing at all.
TEST(DayCopy, AKillOrAStopMidCopyLeavesNoHalfSlot) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  make_store(db, "live");
  const std::int64_t now = now_ms_or_zero();
  fs::path slot = todays_slot(db, now);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    DayCopySteps steps;
    steps.pages_per_step = 8;
    int seen = 0;
    steps.between_steps = [&] {
      if (++seen == 5) ::raise(SIGKILL);
    };
    (void)copy_store_for_the_day_at(db, now, steps);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(slot));
  for (const auto& name : names_in(dir / "backups", "orvanel-slot")) {
    EXPECT_FALSE(name.size() >= 7 && name.compare(name.size() - 7, 7, ".sqlite") == 0) << name;
  }
  EXPECT_TRUE(daily_backup_due_at(db, now));

  DayCopySteps stopping;
  stopping.pages_per_step = 8;
  int steps_seen = 0;
  stopping.stop = [&] { return ++steps_seen > 3; };
  EXPECT_EQ(quiet_copy(db, now, stopping), DayCopyOutcome::Stopped);
  EXPECT_TRUE(names_in(dir / "backups", "orvanel-slot").empty());
  // The same once the copy is whole and being read.
  DayCopySteps stopping_in_check;
  stopping_in_check.pages_per_step = 1 << 20;
  int asked = 0;
  stopping_in_check.stop = [&] { return ++asked > 1; };
  EXPECT_EQ(quiet_copy(db, now, stopping_in_check), DayCopyOutcome::Stopped);
  EXPECT_GT(asked, 1);
  EXPECT_TRUE(names_in(dir / "backups", "orvanel-slot").empty());

  EXPECT_EQ(quiet_copy(db, now), DayCopyOutcome::Written);
  EXPECT_EQ(role_of(slot), "live");
  EXPECT_EQ(names_in(dir / "backups", "orvanel-slot"), std::vector<std::string>{slot.filename().string()});
}

// A copy a quit cut short is made at the next start before anything writes, however short the
// session was; when the cut copy was of an earlier day the user hears once that it was missed.
TEST(DayCopy, ACopyAQuitCutShortIsMadeAtTheNextStartAndAMissedDayIsToldOnce) {
  for (const std::int64_t days_ago : {0, 1}) {
    SCOPED_TRACE(days_ago);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    {
      Db d = std::move(open_db_at(db)).value();
      ASSERT_TRUE(init_db_on(d).ok());
      ASSERT_TRUE(d.exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                         "VALUES ('t1', 'chatgpt', 'r1', 'Kept', 1)").ok());
    }
    const std::int64_t now = now_ms_or_zero();
    DayCopySteps quitting;
    quitting.pages_per_step = 1;
    quitting.stop = [asked = 0]() mutable { return ++asked > 2; };
    ASSERT_EQ(quiet_copy(db, now - days_ago * 86400000, quitting), DayCopyOutcome::Stopped);
    note_store_closed(db);

    ::testing::internal::CaptureStdout();
    Status checked = check_local_store(db);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_TRUE(fs::exists(todays_slot(db, now)));
    EXPECT_FALSE(daily_backup_due_at(db, now));
    const auto told = take_backup_notices(dir.path);
    EXPECT_EQ(told.size(), days_ago > 0 ? 1u : 0u);
    if (!told.empty()) {
      EXPECT_NE(told[0].find("was not made: Orvanel quit before its copy was done"), std::string::npos) << told[0];
    }
    EXPECT_TRUE(take_backup_notices(dir.path).empty());
    EXPECT_FALSE(day_copy_was_cut_short(db));
  }
}

namespace {

// A writer on its own thread whose wait for the lock the test can see.
struct Writer {
  std::atomic<bool> waiting{false}, done{false}, ok{false};
  std::thread thread;
  static int note_wait(void* self, int) {
    static_cast<Writer*>(self)->waiting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
  // `counted`: a command of the program's (its retries counted for the copy to see); else a
  // connection the copy cannot see waiting (another process's).
  void start(const fs::path& db, bool counted) {
    thread = std::thread([this, db, counted] {
      auto conn = open_store(db);
      if (!conn) return;
      if (!counted) sqlite3_busy_handler(conn->handle(), note_wait, this);
      ok = conn->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                     "VALUES ('waited', 'role', 'user', 'written while a step held the lock', 9999)")
               .ok();
      done = true;
    });
  }
  ~Writer() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// A command that starts writing while a step holds the store's read lock gets in when the step
// sees it wait, or when the step's budget is spent if it cannot be seen; the copy then goes on
// from where it was and holds the write. The clock is the test's: the step's hold is counted in
// its ticks and its runs of pages, not timed.
TEST(DayCopy, AWriterThatStartsDuringAStepGetsInWithinTheBudget) {
  struct Case {
    const char* what;
    bool counted;        // the copy can see the writer wait
    int budget;          // ticks of the test's clock
    int ticks_per_read;  // the clock moves this much each time the copy reads it
    int most_runs_after_wait;
  };
  const Case cases[] = {
      {"a command of the program's, the clock standing still", true, 10, 0, 0},
      {"a writer the copy cannot see, by the budget", false, 3, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, "live");
    const std::int64_t now = now_ms_or_zero();
    Writer writer;
    std::int64_t ticks = 0;
    int step = 0, wait_step = -1, runs_after_wait = 0, runs = 0;
    DayCopySteps steps;
    steps.pages_per_step = 1 << 20;
    steps.step_budget_ms = c.budget;
    steps.clock_ms = [&] { return ticks += c.ticks_per_read; };
    steps.between_steps = [&] { ++step; };
    steps.during_step = [&] {
      ++runs;
      if (wait_step == step) ++runs_after_wait;
      if (runs != 1) return;
      const std::uint64_t waits_before = lock_waits();
      writer.start(db, c.counted);
      // Until the writer is seen waiting for the lock this step holds (an event, not a time).
      for (int i = 0; i < 60000 && !(c.counted ? lock_waits() > waits_before : writer.waiting.load()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_FALSE(writer.done.load());
      wait_step = step;
    };
    EXPECT_EQ(quiet_copy(db, now, steps), DayCopyOutcome::Written);
    ASSERT_EQ(wait_step, 0);
    EXPECT_LE(runs_after_wait, c.most_runs_after_wait);
    EXPECT_GT(step, 0) << "the copy ended in the step the writer waited in";
    if (writer.thread.joinable()) writer.thread.join();
    EXPECT_TRUE(writer.ok.load());
    EXPECT_EQ(turns_named(todays_slot(db, now), "waited"), 1);
    EXPECT_EQ(turns_named(todays_slot(db, now), "turn_399"), 1);
    EXPECT_TRUE(is_valid_sqlite_file(todays_slot(db, now)));
  }
}

// Writes all through the copy, as a session makes them: the program's own are copied again
// page by page and the copy ends in about the steps a quiet store needs, holding the last of
// them; a write the program did not make (another process) starts the copy over, and the copy
// still ends and holds it.
TEST(DayCopy, TheCopyEndsUnderSteadyWritesWithoutStartingOver) {
  struct Case {
    const char* what;
    bool own;   // through the program's connections
    int every;  // a write every this many steps
    int most;   // writes made
  };
  const Case cases[] = {
      {"the program's own writes, every other step", true, 2, 1000},
      {"one write of another process", false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, "live");
    const std::int64_t now = now_ms_or_zero();
    const std::int64_t pages = static_cast<std::int64_t>(fs::file_size(db) / 4096);
    int steps_seen = 0, writes = 0;
    DayCopySteps steps;
    steps.pages_per_step = 16;
    steps.clock_ms = [] { return std::int64_t{0}; };
    steps.between_steps = [&] {
      if (++steps_seen % c.every != 0 || writes >= c.most) return;
      const std::string id = "busy_" + std::to_string(writes);
      const std::string sql = "INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                              "VALUES ('" + id + "', 'role', 'user', 'written mid-copy', 9999)";
      if (c.own) {
        auto conn = open_store(db);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec(sql.c_str()).ok());
      } else {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
      }
      ++writes;
    };
    // A copy that starts over on each write never ends: given up instead of run for ever.
    steps.stop = [&] { return steps_seen > 20 * pages; };
    EXPECT_EQ(quiet_copy(db, now, steps), DayCopyOutcome::Written) << steps_seen << " steps";
    ASSERT_GT(writes, 0);
    if (c.own) {
      EXPECT_LE(steps_seen, 2 * (pages / 16) + 10) << pages << " pages";
      EXPECT_GT(writes, 3);
    }
    EXPECT_EQ(turns_named(todays_slot(db, now), "busy_" + std::to_string(writes - 1)), 1);
    EXPECT_EQ(turns_named(todays_slot(db, now), "turn_399"), 1);
    EXPECT_TRUE(is_valid_sqlite_file(todays_slot(db, now)));
  }
}

namespace {

// The length of a day's copy in the making at each flush of it this test program asked for.
std::mutex copy_flushes_mu;
std::vector<off_t> copy_flushes;

bool is_partial_copy(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  constexpr std::string_view kTail = ".sqlite.partial";
  return n >= static_cast<ssize_t>(kTail.size()) && std::string_view(link, n).ends_with(kTail);
}

}  // namespace

// Every fdatasync of this test program goes through here: noted when it is of a day's copy, then
// made as the C library would.
extern "C" int fdatasync(int fd) {
  struct stat st{};
  if (is_partial_copy(fd) && ::fstat(fd, &st) == 0) {
    std::lock_guard lock(copy_flushes_mu);
    copy_flushes.push_back(st.st_size);
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

// A commit's sync flushes the disk's cache whole, with whatever the copy left in it: the copy
// flushes its own file a piece of 256 KB at a time, so that no commit carries more than a piece
// of it, whether the store is written meanwhile or not.
TEST(DayCopy, TheCopyIsFlushedFromTheDisksCacheAPieceAtATime) {
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written between steps" : "quiet");
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, "live");
    {
      auto conn = open_store(db);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->exec("BEGIN").ok());
      for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(conn->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                              "VALUES (?1, 'role', 'user', ?2, ?3)",
                              "bulk_" + std::to_string(i), std::string(2000, 'q'), 1000 + i)
                        .ok());
      }
      ASSERT_TRUE(conn->exec("COMMIT").ok());
    }
    const off_t size = static_cast<off_t>(fs::file_size(db));
    ASSERT_GT(size, off_t{6} << 20);
    const std::int64_t now = now_ms_or_zero();
    {
      std::lock_guard lock(copy_flushes_mu);
      copy_flushes.clear();
    }
    int steps_seen = 0, writes = 0;
    DayCopySteps steps;
    steps.pages_per_step = 256;
    steps.clock_ms = [] { return std::int64_t{0}; };
    steps.between_steps = [&] {
      if (!written || ++steps_seen % 3 != 0) return;
      auto conn = open_store(db);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->run("UPDATE turns SET content_raw_json = ?1 WHERE id = 'turn_0'",
                            "rewritten " + std::to_string(++writes))
                      .ok());
    };
    EXPECT_EQ(quiet_copy(db, now, steps), DayCopyOutcome::Written);
    if (written) {
      ASSERT_GT(writes, 2);
    }
    std::vector<off_t> flushes;
    {
      std::lock_guard lock(copy_flushes_mu);
      flushes = copy_flushes;
    }
    // A run of pages (16 of them) may go past a piece's end before the piece is flushed.
    constexpr off_t kPiece = off_t{256} << 10;
    constexpr off_t kMostUnflushed = kPiece + 16 * 4096;
    ASSERT_GE(flushes.size(), static_cast<std::size_t>(size / kPiece) - 1) << size << " bytes";
    off_t before = 0;
    for (off_t at : flushes) {
      EXPECT_LE(at - before, kMostUnflushed);
      before = std::max(before, at);
    }
    EXPECT_LE(static_cast<off_t>(fs::file_size(todays_slot(db, now))) - before, kMostUnflushed);
    EXPECT_TRUE(is_valid_sqlite_file(todays_slot(db, now)));
    EXPECT_EQ(turns_named(todays_slot(db, now), "bulk_2999"), 1);
  }
}

namespace {

// SQLite's lock bytes in a rollback-mode file (the unix layer's offsets).
constexpr off_t kReservedByte = 0x40000001;
constexpr off_t kSharedFirst = 0x40000002;
constexpr off_t kSharedSize = 510;

// Whether another process would find the range locked against its writing: asked from a child,
// since a process never conflicts with its own locks. Only calls safe after a fork are made.
bool locked_for_another_process(const fs::path& p, off_t start, off_t len) {
  const pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = len;
    if (::fcntl(fd, F_GETLK, &lk) != 0) ::_exit(2);
    ::_exit(lk.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 1;
}

}  // namespace

// A connection of the program's holding its lock while start-up or the day's copy looks at the
// file (its header, its counts, a whole copy) keeps that lock: reading the file on a descriptor
// of its own and closing it would drop every lock the process holds on it, and another
// process (orvanel-call) could then write into the middle of the connection's transaction.
TEST(StoreLocks, AConnectionKeepsItsLockWhileTheStoreIsLookedAt) {
  struct Case {
    const char* what;
    bool writing;  // the connection holds a write (else a read) transaction
    std::function<void(const fs::path&)> look;
  };
  const std::int64_t now = now_ms_or_zero();
  const Case cases[] = {
      {"the day's copy beside a command's write", true,
       [now](const fs::path& db) { EXPECT_EQ(quiet_copy(db, now), DayCopyOutcome::Written); }},
      {"the start's check and copy beside an early read", false,
       [](const fs::path& db) { EXPECT_TRUE(quiet_check(db).ok()); }},
      {"the look before the check beside an early read", false,
       [](const fs::path& db) { EXPECT_TRUE(store_readable_before_check(db)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::path db = dir / "orvanel.sqlite";
    make_store(db, "live");
    auto holder = c.writing ? open_store(db) : open_read_store(db);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder->exec(c.writing ? "BEGIN IMMEDIATE" : "BEGIN").ok());
    ASSERT_TRUE(holder->exec(c.writing ? "UPDATE threads SET title = 'held'" : "SELECT count(*) FROM turns").ok());
    const off_t start = c.writing ? kReservedByte : kSharedFirst;
    const off_t len = c.writing ? 1 : kSharedSize;
    ASSERT_TRUE(locked_for_another_process(db, start, len));
    c.look(db);
    EXPECT_TRUE(locked_for_another_process(db, start, len));
    EXPECT_TRUE(holder->exec(c.writing ? "COMMIT" : "ROLLBACK").ok());
  }
}

// A writer killed in the middle of rebuilding a 2,000-turn thread leaves the old turns or the
// new ones, never a mix. The child reports each point of the rebuild it reaches; the parent
// kills it after reading the report, never after a delay of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/testing/scratch_dir.hpp"
#include "import/finish.hpp"

using namespace orv;
using namespace orv::testing;
namespace fs = std::filesystem;

namespace {

// Each round copies a pristine store, forks a child that imports a new capture over its one
// thread, kills the child and classifies what survived. The child's import calls a probe at points
// of the rebuild; at the chosen point the probe writes three bytes to a pipe on which the parent
// is blocked. The parent then sends SIGKILL, reaps the child, runs the start-up restore on the
// file and counts old and new texts. The test's table pairs each point with the generation it must
// leave.
constexpr int kTurns = 2000;
constexpr std::int64_t kNow = 1700000000000;

// The leading word is what thread_generation matches with LIKE, so it must stay first. The 200
// filler characters bring 2,000 turns to over 400,000 characters of text.
std::string text_of(const char* generation, int i) {
  return std::string(generation) + " turn " + std::to_string(i) + " " + std::string(200, 'x');
}

void make_store(const fs::path& path) {
  auto db = open_db_at(path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(init_db_on(*db).ok());
  // The thread row commits by itself, then the trailing BEGIN puts the 2,000 inserts below into
  // one transaction instead of one commit each.
  ASSERT_TRUE(db->exec("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                       "VALUES ('t1', 'chatgpt', 'conv-1', 'T', 1); BEGIN")
                  .ok());
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(db->run("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state) "
                        "VALUES (?1, 't1', ?2, json_object('text', ?3), ?4, 'provider_confirmed')",
                        "old_" + std::to_string(i), i % 2 ? "assistant" : "user", text_of("old", i),
                        std::int64_t{1000 + i})
                    .ok());
  }
  ASSERT_TRUE(db->exec("COMMIT").ok());
}

// Same number of turns and same alternating roles as make_store, so a row count cannot tell the
// generations apart; the texts have to.
ImportRequest new_capture() {
  ImportRequest r;
  r.service = "chatgpt";
  r.remote_thread_id = "conv-1";
  r.title = "T";
  for (int i = 0; i < kTurns; ++i) {
    ProviderImportTurnInput t;
    t.role = i % 2 ? "assistant" : "user";
    t.plain_text = text_of("new", i);
    t.source = "json_mapping";
    r.turns.push_back(std::move(t));
  }
  return r;
}

struct KillPoint {
  // With `hold` false the kill can land anywhere after the report, even after the import has
  // finished.
  RebuildPoint point;
  std::size_t rows;  // for `inserted`
  bool hold;         // the child waits there to be killed; else it goes on
};

[[noreturn]] void importer(const fs::path& path, KillPoint at, int out_fd) {
  // Runs in the forked child and must not return into the test runner. It leaves through _exit,
  // which skips the exit handlers and stdio buffers inherited from the parent.
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, 1);
  // Opened after the fork, because an SQLite connection must not be carried across one.
  auto db = open_db_at(path);
  if (!db) ::_exit(2);
  BranchSwitchStore approvals;
  ImportEnv env;
  env.database_path = path;
  env.approvals = &approvals;
  env.clock = []() -> Result<std::int64_t> { return kNow; };
  env.probe = [&](RebuildPoint point, std::size_t rows) {
    if (point != at.point || (point == RebuildPoint::inserted && rows != at.rows)) return;
    // The report is written from inside the probe, so a held child cannot get past this point
    // before it is killed.
    if (::write(out_fd, "at\n", 3) < 0) ::_exit(6);
    while (at.hold) ::pause();
  };
  auto done = run_provider_import(*db, new_capture(), kNow, env);
  ::_exit(done ? 0 : 4);
}

// "old", "new" or what else the thread holds.
std::string thread_generation(const fs::path& path) {
  auto db = open_db_at(path);
  if (!db) return "unopenable";
  auto st = db->prepare(
      "SELECT COUNT(*), SUM(json_extract(content_raw_json, '$.text') LIKE 'old turn %'), "
      "SUM(json_extract(content_raw_json, '$.text') LIKE 'new turn %') FROM turns WHERE thread_id = 't1'");
  if (!st || !st->first_row()) return "unreadable";
  const std::int64_t all = *st->int64(0), old_rows = *st->int64(1), new_rows = *st->int64(2);
  // Both counts must match: 2,000 old rows plus one new row gives 2,001 in all and is reported as
  // mixed.
  if (all == kTurns && old_rows == kTurns) return "old";
  if (all == kTurns && new_rows == kTurns) return "new";
  return "mixed: " + std::to_string(all) + " rows, " + std::to_string(old_rows) + " old, " +
         std::to_string(new_rows) + " new";
}

std::string kill_round(const fs::path& pristine, const fs::path& path, KillPoint at) {
  // A journal or WAL left by the previous round could be applied to the fresh copy, and copy_file
  // fails if its target exists. Removing a file that is not there is no error.
  for (const char* side : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + side);
  fs::copy_file(pristine, path);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    importer(path, at, fds[1]);
  }
  ::close(fds[1]);
  char buf[8];
  // The parent has closed its own write end, so a child that exits early makes read return 0
  // instead of blocking forever.
  const bool reported = ::read(fds[0], buf, 3) == 3;
  ::kill(pid, SIGKILL);
  // Waiting for the child makes sure it is gone, with its file locks, before the store is opened
  // again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  // Exit status 2 means the store did not open, 4 that the import failed, and 0 that it finished
  // without passing the point.
  EXPECT_TRUE(reported) << "the importer ended without reaching its point, status " << WEXITSTATUS(status);
  // What start-up does with the file the crash left.
  auto restored = restore_database_if_invalid_at(path);
  EXPECT_TRUE(restored.ok()) << restored.error();
  return thread_generation(path);
}

}  // namespace

TEST(RebuildCrash, AKilledRebuildLeavesTheOldTurnsOrTheNewOnes) {
  ScratchDir dir;
  const fs::path pristine = dir / "pristine.sqlite";
  const fs::path path = dir / "orvanel.sqlite";
  make_store(pristine);

  struct Round {
    KillPoint at;
    const char* expect;  // nullptr: either whole generation
  };
  // The held rounds put the boundary at the commit: with all 2,000 rows inserted the old turns
  // must still come back, and from `committed` on the new ones.
  const Round rounds[] = {
      {{RebuildPoint::begun, 0, true}, "old"},
      {{RebuildPoint::deleted, 0, true}, "old"},
      {{RebuildPoint::inserted, 1, true}, "old"},
      {{RebuildPoint::inserted, 1000, true}, "old"},
      {{RebuildPoint::inserted, kTurns, true}, "old"},
      {{RebuildPoint::captured_all, 0, true}, "old"},
      {{RebuildPoint::committed, 0, true}, "new"},
      // Killed wherever the child has got to after reporting.
      {{RebuildPoint::deleted, 0, false}, nullptr},
      {{RebuildPoint::inserted, 500, false}, nullptr},
      {{RebuildPoint::inserted, 1500, false}, nullptr},
      {{RebuildPoint::inserted, 1999, false}, nullptr},
      {{RebuildPoint::captured_all, 0, false}, nullptr},
  };
  int i = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE("round " + std::to_string(i++));
    const std::string found = kill_round(pristine, path, r.at);
    if (r.expect) {
      EXPECT_EQ(found, r.expect);
    } else {
      EXPECT_TRUE(found == "old" || found == "new") << found;
    }
  }
}

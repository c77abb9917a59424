// A writer killed at random moments must never cost a committed row, nor make the next start
// take the database for damaged and restore an older copy over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/store_file.hpp"
#include "core/schema.hpp"
#include "core/tests/db_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Child: writes turns three per transaction and reports each committed transaction's first id.
[[noreturn]] void writer(const fs::path& db_path, int round, int out_fd, bool wal) {
  auto db = open_db_at(db_path);
  if (!db) ::_exit(2);
  if (wal) (void)db->exec("PRAGMA journal_mode=WAL");
  const std::string body(600, 'x');
  for (int i = 0;; ++i) {
    std::string base = "turn_r" + std::to_string(round) + "_" + std::to_string(i);
    auto tx = Transaction::begin(*db);
    if (!tx) ::_exit(3);
    for (int k = 0; k < 3; ++k) {
      auto r = db->run(
          "INSERT INTO turns (id, thread_id, role, content_raw_json, created_at, sync_state) "
          "VALUES (?1, 't1', 'user', ?2, ?3, 'provider_confirmed')",
          base + "_" + std::to_string(k), body, static_cast<std::int64_t>(i));
      if (!r) ::_exit(4);
    }
    if (!tx->commit()) ::_exit(5);
    std::string line = base + "\n";
    if (::write(out_fd, line.data(), line.size()) < 0) ::_exit(6);
  }
}

struct Round {
  std::vector<std::string> committed;
  bool side_file_left = false;
};

// Kills the writer once it has reported `kill_after` commits: it is then somewhere inside a
// later transaction, however fast or slow the machine runs.
Round run_round(const fs::path& db, int round, int kill_after, bool wal) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer(db, round, fds[1], wal);
  }
  ::close(fds[1]);
  Round r;
  std::string text;
  char buf[4096];
  auto lines = [&] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
  while (lines() < kill_after) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the writer ended by itself; the status check below says so
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    r.committed.push_back(text.substr(pos, nl - pos));
  }
  r.side_file_left = fs::exists(db.string() + "-journal") || fs::exists(db.string() + "-wal");
  return r;
}

void crash_rounds(bool wal, int rounds) {
  ScratchDir dir;
  fs::path db = dir / "orvanel.sqlite";
  {
    auto conn = open_db_at(db);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(init_db_on(*conn).ok());
  }
  // A backup from before the crashes: restoring it would silently lose every later row.
  fs::create_directory(dir / "backups");
  fs::copy_file(db, dir / "backups" / "orvanel-slot0.sqlite");

  std::random_device seed;
  unsigned seed_value = seed();
  std::mt19937 rng(seed_value);
  std::uniform_int_distribution<int> commits(1, 40);
  std::set<std::string> all_committed;
  int with_side_file = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed_value));
    Round r = run_round(db, round, commits(rng), wal);
    all_committed.insert(r.committed.begin(), r.committed.end());
    with_side_file += r.side_file_left ? 1 : 0;

    ::testing::internal::CaptureStdout();
    Status restored = restore_database_if_invalid_at(db);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(out, "");
    for (auto& e : fs::directory_iterator(dir.path)) {
      ASSERT_EQ(e.path().filename().string().find(".invalid-"), std::string::npos);
    }
    ASSERT_TRUE(is_valid_sqlite_file(db));
    auto conn = open_db_at(db);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(init_db_on(*conn).ok());
    std::size_t missing = 0;
    for (const auto& base : all_committed) {
      for (int k = 0; k < 3; ++k) {
        auto st = conn->prepare("SELECT count(*) FROM turns WHERE id = ?1");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, base + "_" + std::to_string(k)).ok());
        ASSERT_TRUE(st->first_row().ok());
        if (*st->int64(0) != 1) ++missing;
      }
    }
    ASSERT_EQ(missing, 0u);
  }
  EXPECT_GT(all_committed.size(), 0u);
  std::printf("%s: %d rounds, %zu committed transactions, %d crashes left a journal or WAL\n",
              wal ? "wal" : "rollback journal", rounds, all_committed.size(), with_side_file);
}

}  // namespace

TEST(DatabaseCrash, KilledWriterLosesNothingCommitted) { crash_rounds(false, 24); }

TEST(DatabaseCrash, KilledWalWriterLosesNothingCommitted) { crash_rounds(true, 8); }

#pragma once
// Small database files built on the spot for the database tests, in the tests' scratch folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/testing/scratch_dir.hpp"

namespace orv::testing {

namespace fs = std::filesystem;

// A valid database with one row naming the file's role, so a test can tell which file won.
inline void make_db(const fs::path& p, const std::string& marker, int filler_rows = 0) {
  auto db = Db::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) throw std::runtime_error(db.error().message);
  (void)db->exec("CREATE TABLE marker(v TEXT); CREATE TABLE filler(v TEXT);");
  (void)db->run("INSERT INTO marker VALUES (?1)", marker);
  (void)db->exec("BEGIN");
  for (int i = 0; i < filler_rows; ++i) {
    (void)db->run("INSERT INTO filler VALUES (?1)", std::string(200, static_cast<char>('a' + i % 26)));
  }
  (void)db->exec("COMMIT");
}

inline std::string read_marker(const fs::path& p) {
  auto db = Db::open(p.string(), SQLITE_OPEN_READONLY);
  if (!db) return "<open failed>";
  auto st = db->prepare("SELECT v FROM marker");
  if (!st || !st->first_row()) return "<no marker>";
  auto v = st->text(0);
  return v ? *v : "<bad marker>";
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the 100-byte header and overwrites the rest with garbage: the header test passes,
// the quick check does not.
inline void corrupt_body(const fs::path& p) {
  std::string bytes = read_bytes(p);
  for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i & 0xff));
  write_bytes(p, bytes);
}

inline void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The names in a folder that begin with the prefix, sorted.
inline std::vector<std::string> names_in(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace orv::testing

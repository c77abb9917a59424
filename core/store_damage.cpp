/*
 * Remembers, for this run of the process, which database files were found damaged. A report from a
 * connection passes through note_store_damage_met, which drops files not being watched, and on to
 * mark_store_damaged, which records the file and tells the listener. One mutex guards all the
 * shared lists, and paths are compared in canonical form.
 */
#include "core/store_damage.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace orv {

namespace {

struct Damage {
  std::mutex mu;
  std::vector<std::string> watched, files;
  std::function<void(const std::string&)> listener;
};

Damage& damage() {
  static Damage all;
  return all;
}

// SQLite names the file as it was opened; the program's paths are its own, so one form serves.
std::string key_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.string() : canonical.string();
}

}  // namespace

void watch_store_damage(const std::filesystem::path& db_path) {
  const std::string key = key_of(db_path);
  auto& d = damage();
  std::lock_guard lock(d.mu);
  if (std::find(d.watched.begin(), d.watched.end(), key) == d.watched.end()) d.watched.push_back(key);
}

void note_store_damage_met(const char* db_file) {
  if (!db_file || !*db_file) return;
  {
    auto& d = damage();
    std::lock_guard lock(d.mu);
    // Leaves before key_of touches the file system when nothing is watched.
    if (d.watched.empty()) return;
  }
  const std::string key = key_of(db_file);
  {
    auto& d = damage();
    std::lock_guard lock(d.mu);
    if (std::find(d.watched.begin(), d.watched.end(), key) == d.watched.end()) return;
  }
  // Called with the mutex released, because mark_store_damaged locks it again.
  mark_store_damaged(db_file);
}

void mark_store_damaged(const std::filesystem::path& db_path) {
  const std::string db_file = db_path.string();
  const std::string key = key_of(db_path);
  std::function<void(const std::string&)> tell;
  {
    auto& d = damage();
    std::lock_guard lock(d.mu);
    // Check and insert share one lock, so of two threads reporting the same file only one goes on.
    if (std::find(d.files.begin(), d.files.end(), key) != d.files.end()) return;
    d.files.push_back(key);
    tell = d.listener;
  }
  // A note the start left would vouch for a file that is no longer sound.
  (void)::unlink((db_file + ".closed").c_str());
  // Runs outside the lock, so the listener may call store_damage_met without deadlocking.
  if (tell) tell(db_file);
}

bool store_damage_met(const std::filesystem::path& db_path) {
  const std::string key = key_of(db_path);
  auto& d = damage();
  std::lock_guard lock(d.mu);
  return std::find(d.files.begin(), d.files.end(), key) != d.files.end();
}

// Replaces any earlier listener; damage already recorded is not replayed to the new one.
void on_store_damage_met(std::function<void(const std::string&)> listener) {
  auto& d = damage();
  std::lock_guard lock(d.mu);
  d.listener = std::move(listener);
}

}  // namespace orv

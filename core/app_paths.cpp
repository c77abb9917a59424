/*
 * Keeps the folder in one optional behind a mutex; readers get a copy, so no reference outlives
 * the lock.
 */
#include "core/app_paths.hpp"

#include <mutex>

namespace orv {

namespace {
std::mutex g_dir_mu;
std::optional<std::string> g_dir;
}  // namespace

bool set_app_data_dir(const std::string& dir) {
  if (dir.empty()) return false;
  std::lock_guard lock(g_dir_mu);
  if (g_dir) return false;
  g_dir = dir;
  return true;
}

std::optional<std::string> app_data_dir() {
  std::lock_guard lock(g_dir_mu);
  return g_dir;
}

}  // namespace orv

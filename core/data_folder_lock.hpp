#pragma once
// One running program per data folder: an advisory lock (flock) on "orvanel.lock" inside it,
// held for as long as the process keeps the returned value. The kernel drops it when the
// process ends, however it ends, so a crash never leaves the folder locked.
#include <string>
#include <utility>

#include "core/result.hpp"

namespace orv {

inline constexpr const char* kDataFolderLockName = "orvanel.lock";

class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&& o) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How long a refused start reads the lock file for a live holder's line.
inline constexpr int kHolderReadMs = 2000;

// Who holds the lock, written into the lock file for the message another start gives.
inline constexpr const char* kCommandLineHolder = "orvanel-call";

// Takes the lock without waiting. Another holder gives "Orvanel is already running with the
// data folder {dir} (process {pid}); ..." — or, when the command-line tool holds it, "The
// command-line tool orvanel-call (process {pid}) is using the data folder {dir}; ..." — and
// the second instance says so and ends. `holder` names this process in the file (empty: the
// program).
Result<DataFolderLock> lock_data_folder(const std::string& dir, const std::string& holder = {});

}  // namespace orv

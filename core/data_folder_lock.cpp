#include "core/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv {

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFolderLock> lock_data_folder(const std::string& dir, const std::string& holder_name) {
  const std::string path = dir + "/" + kDataFolderLockName;
  // Close-on-exec, so a browser that a link opened never inherits the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail("cannot lock the data folder " + dir + ": " + std::strerror(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot lock the data folder " + dir + ": " + path + " is not a regular file");
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    std::string holder;
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) holder += buf[i];
    const std::string tool = std::string(" ") + kCommandLineHolder + "\n";
    const bool by_tool = n >= i && std::string(buf + i, static_cast<std::size_t>(n - i)) == tool;
    ::close(fd);
    if (err == EWOULDBLOCK && by_tool) {
      return fail(std::string("The command-line tool ") + kCommandLineHolder +
                  (holder.empty() ? std::string() : " (process " + holder + ")") +
                  " is using the data folder " + dir +
                  "; wait for it to finish, or end it, then start Orvanel again.");
    }
    if (err == EWOULDBLOCK) {
      return fail("Orvanel is already running with the data folder " + dir +
                  (holder.empty() ? std::string() : " (process " + holder + ")") +
                  "; switch to that window, or quit it before starting Orvanel again.");
    }
    return fail("cannot lock the data folder " + dir + ": " + std::strerror(err));
  }
  // The holder's process id, for the message a second instance gives.
  std::string pid = std::to_string(::getpid()) + (holder_name.empty() ? "" : " " + holder_name) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DataFolderLock(fd);
}

}  // namespace orv

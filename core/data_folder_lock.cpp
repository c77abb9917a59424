#include "core/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace orv {

namespace {

struct Holder {
  std::string pid, name;
};

// The first whole line of the lock file, "<pid>[ <name>]", when its process is alive.
std::optional<Holder> holder_line(int fd) {
  char buf[128] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<std::size_t>(n));
  auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  Holder h;
  std::size_t i = 0;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) h.pid += text[i];
  if (h.pid.empty() || h.pid.size() > 9) return std::nullopt;
  if (i < end && text[i] == ' ') h.name = text.substr(i + 1, end - i - 1);
  else if (i != end) return std::nullopt;
  // A line left by a holder that has ended (the new one has not written its own yet).
  if (::kill(static_cast<pid_t>(std::stol(h.pid)), 0) != 0 && errno == ESRCH) return std::nullopt;
  return h;
}

// The holder takes the lock and then writes its line: read until a live holder is named, for
// a while; none when it never is.
Holder read_holder(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHolderReadMs);
  while (true) {
    if (auto h = holder_line(fd)) return *h;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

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
    const Holder holder = err == EWOULDBLOCK ? read_holder(fd) : Holder{};
    ::close(fd);
    const std::string process = holder.pid.empty() ? std::string() : " (process " + holder.pid + ")";
    if (err == EWOULDBLOCK && holder.name == kCommandLineHolder) {
      return fail(std::string("The command-line tool ") + kCommandLineHolder + process +
                  " is using the data folder " + dir + "; wait for it to finish, or end it, then start Orvanel again.");
    }
    if (err == EWOULDBLOCK) {
      return fail("Orvanel is already running with the data folder " + dir + process +
                  "; switch to that window, or quit it before starting Orvanel again.");
    }
    return fail("cannot lock the data folder " + dir + ": " + std::strerror(err));
  }
  // The holder's process id, for the message a second instance gives. Written over the last
  // holder's line and then cut to its length, so the file never reads empty; a reader takes a
  // line only once it names a live process.
  std::string line = std::to_string(::getpid()) + (holder_name.empty() ? "" : " " + holder_name) + "\n";
  if (::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(line.size()));
  }
  return DataFolderLock(fd);
}

}  // namespace orv

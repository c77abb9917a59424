#include "core/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/clock.hpp"

namespace orv {

namespace {

// Background threads (watchdog, import kick, tasks) log too: one lock keeps a rotation and the
// appends around it from interleaving inside this process. Each line goes out in one append
// write, so lines stay whole even beside another process writing the same file.
std::mutex g_log_mu;

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string debug_log_line(std::int64_t time_ms, std::string_view message) {
  std::string line = std::to_string(time_ms);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  for (char c : message) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

void debug_log(const std::string& dir, std::string_view message) noexcept {
  try {
    if (dir.empty()) return;
    const std::string current = dir + "/" + kDebugLogName;
    const std::string previous = dir + "/" + kDebugLogPreviousName;

    std::lock_guard lock(g_log_mu);
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kDebugLogLimit) {
      ::unlink(previous.c_str());
      ::rename(current.c_str(), previous.c_str());
    }
    // Provider text goes into the log raw: owner-only. Non-blocking and regular files only, so
    // a FIFO in its place never stalls the caller.
    int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return;
    }
    if ((opened.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    write_all(fd, debug_log_line(now_ms_or_zero(), message));
    ::close(fd);
  } catch (...) {
    // Diagnostics never disturb their caller, not even when memory runs out.
  }
}

}  // namespace orv

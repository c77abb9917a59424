#include "core/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/clock.hpp"
#include "core/console.hpp"

namespace orv {

namespace {

std::string os_error(int err) { return std::strerror(err); }

Err file_error(const std::string& what, int err) {
  return fail(std::string(kPreferencesName) + ": " + what + ": " + os_error(err));
}

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Loads the file once. A missing file is an empty store; a file that is not one JSON object
// reads as empty and is kept for moving aside; a file that cannot be read fails the call (and
// the next call tries again), so it is never overwritten unseen.
Status ensure_loaded(PreferenceStore& store) {
  if (store.loaded) return ok_status();
  int fd = ::open(store.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return file_error("cannot read", errno);
    store.values = Json::object();
    store.loaded = true;
    return ok_status();
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return file_error("cannot read", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    store.values = std::move(parsed);
  } else {
    store.values = Json::object();
    store.unreadable_on_disk = true;
    say_error("[preferences] " + store.path + " is not a JSON object; reading it as empty");
  }
  store.loaded = true;
  return ok_status();
}

// Temporary file beside the target, written, flushed to disk and renamed over the target; the
// folder is synced so the rename itself survives a power cut.
Status write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return file_error("cannot create a temporary file", errno);
  auto give_up = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status(file_error(what, err));
  };
  if (::fchmod(fd, 0600) != 0) return give_up("cannot set permissions");
  if (!write_all(fd, text)) return give_up("cannot write");
  if (::fsync(fd) != 0) return give_up("cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return file_error("cannot write", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return file_error("cannot replace", err);
  }
  int dir_fd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok_status();
}

}  // namespace

Result<std::optional<std::string>> preference_text(PreferenceStore& store, const std::string& key) {
  std::lock_guard lock(store.mu);
  if (auto loaded = ensure_loaded(store); !loaded) return std::move(loaded).take_error();
  auto it = store.values.find(key);
  if (it == store.values.end() || !it->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{it->get<std::string>()};
}

Status store_preference(PreferenceStore& store, const std::string& key, const std::string& value) {
  std::lock_guard lock(store.mu);
  if (auto loaded = ensure_loaded(store); !loaded) return loaded;
  store.values[key] = value;
  // Text that is not valid UTF-8 is written with replacement characters rather than failing
  // every later save.
  std::string text = store.values.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (store.unreadable_on_disk) {
    std::string aside = store.path + ".unreadable-" + std::to_string(now_ms_or_zero());
    if (::rename(store.path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return file_error("cannot move the unreadable file aside before saving", errno);
    }
    say_error("[preferences] kept the unreadable preferences file as " + aside);
    store.unreadable_on_disk = false;
  }
  return write_atomically(store.path, text);
}

}  // namespace orv

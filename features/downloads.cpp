#include "features/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "commands/providers.hpp"
#include "core/store_file.hpp"
#include "commands/events.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/console.hpp"
#include "windows/page_loads.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

// The longest prefix of at most `limit` bytes that does not cut a character.
std::string cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Characters a name must not carry: C0/C1 controls, the line and paragraph separators, and every
// code point Unicode says is drawn as nothing (bidi controls, zero-width characters and joiners,
// soft hyphens, variation selectors, fillers, tags), which make a file manager show another name
// than the file has.
bool is_hidden_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Shown as empty space: white space and the blank Braille pattern.
bool looks_blank(char32_t c) { return c == 0x2800 || u_isUWhiteSpace(static_cast<UChar32>(c)); }

// A run of this many blank-looking characters or more becomes one blank: a long run pushes what
// follows it (the real extension) out of sight.
constexpr std::size_t kLongBlankRun = 3;

// Text after the last "/", ignoring slashes at the end; empty when nothing is left.
std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string file_name_of(std::string_view path) {
  std::string name = last_component(path);
  return name == "." || name == ".." ? std::string() : name;
}

// Something is at the path, a dangling or any other symbolic link included, or at the web view's
// partial files for it: a download to the path writes "<path>.wkdownload" and may move an entry
// already there to "<path>.wkdownload~" first, so a name is free only when all three are. A path
// whose metadata cannot be read for another reason counts as free: creating the file then says
// why.
bool occupied(const std::string& path) {
  struct stat st;
  for (const char* suffix : {"", ".wkdownload", ".wkdownload~"}) {
    if (::lstat((path + suffix).c_str(), &st) == 0) return true;
  }
  return false;
}

bool reserved(DownloadReservations& reservations, const std::string& path) {
  std::lock_guard lock(reservations.mu);
  return reservations.paths.count(path) != 0;
}

Result<std::string> downloads_folder(App& app) {
  std::string dir = app.platform.downloads_dir();
  if (dir.empty()) return fail("unknown path");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The folder itself may be missing in a fresh home; its parent is never created.
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// What a user can act on when the Downloads folder itself stands in the way.
std::string folder_problem_text(const std::string& dir, int err) {
  return "Cannot save to the Downloads folder " + lossy_utf8(dir) + " (" + os_error_text(err) +
         "): make sure it exists as a folder you can write to, then try again.";
}

// The error number of what keeps files out of the folder (missing, not a folder, read-only), or 0.
int folder_unwritable(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool is_folder_error(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EROFS;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The first candidate that is neither occupied nor reserved, from counter n on.
std::string free_candidate(DownloadReservations& reservations, const std::string& dir, const NameParts& parts,
                           std::uint64_t& n) {
  for (;; ++n) {
    std::string path = join(dir, candidate_name(parts, n));
    if (!occupied(path) && !reserved(reservations, path)) return path;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}


}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_at(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_at(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string replace_path_separators(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '-';
  }
  return out;
}

std::string download_file_name(std::string_view suggested, const MsClock& clock) {
  std::string valid = lossy_utf8(suggested);
  std::string separated = replace_path_separators(valid);
  std::string cleaned;
  std::u32string blanks;
  auto end_blanks = [&] {
    if (blanks.size() >= kLongBlankRun) blanks = U" ";
    for (char32_t b : blanks) append_utf8(cleaned, b);
    blanks.clear();
  };
  for (std::size_t i = 0; i < separated.size();) {
    char32_t c = decode_utf8_at(separated, i);
    if (is_hidden_in_name(c)) c = U'-';
    if (looks_blank(c)) {
      blanks.push_back(c);
      continue;
    }
    end_blanks();
    append_utf8(cleaned, c);
  }
  end_blanks();
  std::string name = trim_unicode(cleaned);
  name.erase(0, name.find_first_not_of('.'));  // all of it when only dots are left
  // Nothing but dots and blanks left names nothing.
  std::size_t at = 0;
  bool only_dots_and_blanks = true;
  while (at < name.size() && only_dots_and_blanks) {
    char32_t c = decode_utf8_at(name, at);
    only_dots_and_blanks = c == U'.' || is_unicode_space(c);
  }
  if (only_dots_and_blanks) name.clear();
  if (name.empty()) {
    auto ms = clock ? clock() : now_ms();
    name = "Orvanel-" + std::to_string(ms ? *ms : 0);
  }
  if (name.size() > kMaxFileNameBytes) {
    NameParts parts = split_file_name(name);
    // A short extension survives the cut; a long tail is cut with the rest.
    if (!parts.extension.empty() && parts.extension.size() <= 32) {
      name = cut_utf8(parts.stem, kMaxFileNameBytes - parts.extension.size()) + parts.extension;
    } else {
      name = cut_utf8(name, kMaxFileNameBytes);
    }
  }
  return name;
}

NameParts split_file_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string candidate_name(const NameParts& parts, std::uint64_t n) {
  if (n == 0) return parts.stem + parts.extension;
  std::string suffix = "-" + std::to_string(n);
  std::size_t budget = kMaxFileNameBytes - suffix.size();
  std::string stem = parts.stem;
  std::string extension = parts.extension;
  if (stem.size() + extension.size() > budget) {
    stem = cut_utf8(stem, extension.size() < budget ? budget - extension.size() : 0);
    if (stem.size() + extension.size() > budget) extension = cut_utf8(extension, budget - stem.size());
  }
  return stem + suffix + extension;
}

Result<std::string> reserve_download_path(App& app, FeaturesState& features, std::string_view suggested,
                                          const MsClock& clock) {
  auto dir = downloads_folder(app);
  if (!dir) return dir;
  NameParts parts = split_file_name(download_file_name(suggested, clock));
  // Looked up and taken under one lock: two running downloads never get the same name.
  auto& reservations = features.download_reservations;
  std::lock_guard lock(reservations.mu);
  for (std::uint64_t n = 0;; ++n) {
    std::string path = join(*dir, candidate_name(parts, n));
    if (occupied(path) || reservations.paths.count(path)) continue;
    reservations.paths.insert(path);
    return path;
  }
}

Result<std::string> save_download_file(App& app, FeaturesState& features, std::string_view suggested,
                                       std::string_view bytes, const MsClock& clock) {
  auto dir = downloads_folder(app);
  if (!dir) return dir;
  NameParts parts = split_file_name(download_file_name(suggested, clock));
  for (std::uint64_t n = 0;; ++n) {
    std::string path = free_candidate(features.download_reservations, *dir, parts, n);
    // Owner-only, as every file the program writes: a saved artifact can hold anything the
    // conversation held.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) continue;  // taken since the look: the next counter
      if (is_folder_error(err)) return fail(folder_problem_text(*dir, err));
      return fail(os_error_text(err));
    }
    bool written = write_all(fd, bytes);
    int write_error = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      write_error = errno;
    }
    if (!written) {
      ::unlink(path.c_str());
      return fail(os_error_text(write_error));
    }
    return lossy_utf8(path);
  }
}

Result<std::string> save_artifact_file(App& app, FeaturesState& features, const std::string& filename,
                                       const std::string& contents) {
  return save_download_file(app, features, filename, contents);
}

std::string download_suggested_name(const DownloadEvent& event) {
  std::string proposed = lossy_utf8(file_name_of(event.suggested_name));
  if (!trim_unicode(proposed).empty()) return proposed;
  auto url = parse_url(event.url);
  if (!url || url->path.empty() || url->path.front() != '/') return {};
  std::string_view path = url->path;
  std::string segment(path.substr(path.rfind('/') + 1));
  if (trim_unicode(segment).empty()) return {};
  return segment;
}

bool download_started_by_provider(const App& app, const std::string& label, const DownloadEvent& event) {
  if (event.user_gesture) return true;
  auto service = service_of_window(label);
  if (!service || event.initiator.empty()) return false;
  return on_service_hosts(app.hosts, *service, event.initiator);
}

namespace {

// Logs the refusal a few times per page and shows it in the page and the workspace the first time.
void tell_download_refused(App& app, FeaturesState& features, const std::string& label, const DownloadEvent& event) {
  auto shown = app.platform.current_url(label);
  const std::string page = shown ? *shown : std::string();
  std::uint64_t refused = 0;
  {
    std::lock_guard lock(features.refused_download_notices.mu);
    auto& on_page = features.refused_download_notices.by_window[label];
    if (on_page.page != page) on_page = {page, 0};
    refused = ++on_page.refused;
  }
  if (refused <= kRefusedDownloadLogLines) {
    auto from = [](const std::string& address) {
      auto url = parse_url(address);
      return url && url->has_authority ? url->host : std::string("an address without a host");
    };
    say("[downloads] refused a download the page did not start, from " + from(event.url) + ", started by " +
        (event.initiator.empty() ? std::string("a document the engine did not name") : from(event.initiator)) +
        (refused == kRefusedDownloadLogLines ? " (further refusals on this page are not logged)" : ""));
  }
  if (refused > 1) return;
  (void)app.platform.eval_script(label, build_page_toast_script(kRefusedDownloadText));
  emit_provider_download_finished(app, service_of_window(label).value_or(kChatgptService), false,
                                  kRefusedDownloadText);
}

// The sandbox request waiting for a download of this address from the ChatGPT window: marks it
// started and answers its token and the name it gives.
std::optional<std::pair<std::string, std::string>> take_hand_over(FeaturesState& features, const std::string& label,
                                                                  const std::string& url) {
  if (label != kChatgptLabel || url.empty()) return std::nullopt;
  std::lock_guard lock(features.sandbox_hand_overs.mu);
  for (auto& [token, hand_over] : features.sandbox_hand_overs.by_token) {
    if (hand_over.started || hand_over.url != url) continue;
    hand_over.started = true;
    return std::make_pair(token, hand_over.name);
  }
  return std::nullopt;
}

void note_hand_over(FeaturesState& features, const std::string& token, const std::string& destination) {
  std::lock_guard lock(features.sandbox_hand_overs.mu);
  auto it = features.sandbox_hand_overs.by_token.find(token);
  if (it != features.sandbox_hand_overs.by_token.end()) it->second.destination = destination;
}

void finish_hand_over(FeaturesState& features, const std::string& label, const DownloadEvent& event) {
  if (label != kChatgptLabel) return;
  std::lock_guard lock(features.sandbox_hand_overs.mu);
  for (auto& [token, hand_over] : features.sandbox_hand_overs.by_token) {
    if (!hand_over.started || hand_over.finished || hand_over.url != event.url) continue;
    hand_over.finished = event.success;
    if (!event.destination.empty()) hand_over.destination = event.destination;
    return;
  }
}

}  // namespace

bool download_event_handler(App& app, FeaturesState& features, const std::string& label, DownloadEvent& event,
                            const MsClock& clock) {
  if (event.kind == DownloadEvent::Kind::Requested) {
    auto hand_over = take_hand_over(features, label, event.url);
    if (!hand_over && !download_started_by_provider(app, label, event)) {
      tell_download_refused(app, features, label, event);
      return false;
    }
    const std::string suggested = hand_over ? hand_over->second : download_suggested_name(event);
    if (auto path = reserve_download_path(app, features, suggested, clock)) event.destination = *path;
    if (hand_over) note_hand_over(features, hand_over->first, event.destination);
    return true;
  }
  finish_hand_over(features, label, event);
  {
    std::lock_guard lock(features.download_reservations.mu);
    features.download_reservations.paths.erase(event.destination);
  }
  std::string message = "Download failed";
  if (!event.success) {
    auto dir = downloads_folder(app);
    if (int err = dir ? folder_unwritable(*dir) : 0) message = "Download failed. " + folder_problem_text(*dir, err);
  }
  if (event.success) {
    std::string name = lossy_utf8(file_name_of(event.destination));
    message = "Saved to Downloads: " + (name.empty() ? std::string("file") : name);
  }
  (void)app.platform.eval_script(label, build_page_toast_script(message));
  emit_provider_download_finished(app, service_of_window(label).value_or(kChatgptService), event.success,
                                  message);
  return true;
}

Result<Json> read_dropped_file(DroppedPaths& dropped, const std::string& path) {
  {
    std::lock_guard lock(dropped.mu);
    if (!dropped.paths.count(path)) {
      return fail("Could not access file: not a file dropped on the workspace");
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("Could not access file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a file");
  auto too_large = [](long long size) {
    return fail("File too large (" + std::to_string(size / 1000) + "k > 500k)");
  };
  if (st.st_size > kMaxDroppedFileBytes) return too_large(st.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("Could not read file as text: " + os_error_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return fail("Could not read file as text: " + os_error_text(err));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // A file that grew after the look is held to the same limit.
    if (content.size() > static_cast<std::size_t>(kMaxDroppedFileBytes)) {
      ::close(fd);
      return too_large(static_cast<long long>(content.size()));
    }
  }
  ::close(fd);
  if (!is_valid_utf8(content)) {
    return fail("Could not read file as text: stream did not contain valid UTF-8");
  }
  std::string name = last_component(path);
  if (name.empty() || name == "." || name == "..") name = path;
  Json out = Json::object();
  out["name"] = lossy_utf8(name);
  out["content"] = std::move(content);
  return out;
}

}  // namespace orv

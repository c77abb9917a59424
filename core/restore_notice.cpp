/*
 * Keeps two small JSON files in a given folder: a list of database restores and a single notice
 * about a failed backup. Changes read the whole file, alter it in memory and replace it through
 * write_json_file, all under one mutex. The take functions return what has not been shown and mark
 * it shown on disk first, so a second call does not repeat it. restore_notice_text turns one
 * restore record into sentences for the user.
 */
#include "core/restore_notice.hpp"

#include "core/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/json.hpp"

namespace fs = std::filesystem;

namespace orv {

namespace {

// Older records beyond this are dropped; the debug log keeps the full history.
constexpr std::size_t kKeptRecords = 20;

// Held across the whole read, change and write, for both files; without it two threads could each
// read the old list and one change would be lost.
std::mutex g_records_mu;

Json result_form(const RestoreRecord& r) {
  Json j = Json::object();
  j["stamp"] = r.stamp;
  j["at"] = r.at_ms;
  j["database"] = r.database;
  j["from"] = r.from;
  // An absent backup time or empty lacks is left out, while an absent kept is written as null;
  // from_json reads either as not set.
  if (r.backup_ms) j["backup_at"] = *r.backup_ms;
  j["kept"] = r.kept ? Json(*r.kept) : Json(nullptr);
  j["shown"] = r.shown;
  if (!r.lacks.empty()) j["lacks"] = r.lacks;
  return j;
}

// Only a value that is no object is refused. A field that is missing or of the wrong type keeps
// its default, so "at": "5" is ignored because it is text.
std::optional<RestoreRecord> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  RestoreRecord r;
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.stamp = text("stamp");
  r.database = text("database");
  r.from = text("from");
  r.lacks = text("lacks");
  if (auto it = j.find("kept"); it != j.end() && it->is_string()) r.kept = it->get<std::string>();
  if (auto it = j.find("at"); it != j.end() && it->is_number_integer()) r.at_ms = it->get<std::int64_t>();
  if (auto it = j.find("backup_at"); it != j.end() && it->is_number_integer()) {
    r.backup_ms = it->get<std::int64_t>();
  }
  if (auto it = j.find("shown"); it != j.end() && it->is_boolean()) r.shown = it->get<bool>();
  return r;
}

// A small JSON file of ours; null when it is missing, too large or not JSON.
Json read_json_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test then turns
  // away; O_NOFOLLOW refuses a symbolic link as the last part of the path.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Json();
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // A file turned away above leaves the text empty, and empty text is not JSON, so it ends as null
  // too. The size limit is exclusive: 1048576 bytes is already too large.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::vector<RestoreRecord> read_records(const fs::path& file) {
  std::vector<RestoreRecord> out;
  Json parsed = read_json_file(file);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // Items that are no objects are skipped one by one, so a bad item does not hide the others.
    if (auto r = from_json(item)) out.push_back(std::move(*r));
  }
  return out;
}

// Owner-only and replaced whole, so a crash leaves the old content or the new.
Status write_json_file(const fs::path& file, const Json& value) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  // Beside the target, so the rename stays within one file system. mkostemp fills in the X
  // characters in place, and tmp then holds the real name.
  std::string tmp = file.string() + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + file.string());
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, or the loop could spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a power cut the final name does not stand for content
  // that never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + file.string());
  }
  return ok_status();
}

Status write_records(const fs::path& file, const std::vector<RestoreRecord>& records) {
  Json arr = Json::array();
  // New records are appended, so the oldest stand first: with 23 records, first is 3 and indexes 3
  // to 22 are kept.
  std::size_t first = records.size() > kKeptRecords ? records.size() - kKeptRecords : 0;
  for (std::size_t i = first; i < records.size(); ++i) arr.push_back(result_form(records[i]));
  return write_json_file(file, arr);
}

// An empty folder path means the current directory.
fs::path in_folder(const fs::path& dir, const char* name) { return (dir.empty() ? fs::path(".") : dir) / name; }
fs::path record_file(const fs::path& dir) { return in_folder(dir, kRestoreRecordName); }

}  // namespace

Status record_restore(const fs::path& dir, const RestoreRecord& record) {
  std::lock_guard lock(g_records_mu);
  auto records = read_records(record_file(dir));
  // Recording a stamp again replaces its earlier entry and moves it to the end, where it counts as
  // newest.
  std::erase_if(records, [&](const RestoreRecord& r) { return r.stamp == record.stamp; });
  records.push_back(record);
  return write_records(record_file(dir), records);
}

void drop_restore_record(const fs::path& dir, const std::string& stamp) {
  std::lock_guard lock(g_records_mu);
  auto records = read_records(record_file(dir));
  auto before = records.size();
  std::erase_if(records, [&](const RestoreRecord& r) { return r.stamp == stamp; });
  // The file is rewritten only when a record with that stamp was removed.
  if (records.size() != before) (void)write_records(record_file(dir), records);
}

std::vector<RestoreRecord> restore_records(const fs::path& dir) {
  std::lock_guard lock(g_records_mu);
  return read_records(record_file(dir));
}

std::vector<RestoreRecord> take_restore_notices(const fs::path& dir) {
  std::lock_guard lock(g_records_mu);
  auto records = read_records(record_file(dir));
  std::vector<RestoreRecord> out;
  for (auto& r : records) {
    if (r.shown) continue;
    // Copied before the mark is set: the caller's records still say not shown, while those written
    // back say shown.
    out.push_back(r);
    r.shown = true;
  }
  // Marked before it is answered: a notice is rather lost than shown at every start.
  if (!out.empty() && !write_records(record_file(dir), records)) return {};
  return out;
}

std::string restore_notice_text(const RestoreRecord& r) {
  std::string text = "The local database was restored from " +
                     (r.from.empty() ? std::string("a backup") : r.from);
  if (r.backup_ms) {
    std::time_t secs = static_cast<std::time_t>(*r.backup_ms / 1000);
    std::tm day{};
    char buf[16] = "";
    // The date takes ten characters and a terminator. For example, 86400000 ms is 86400 seconds
    // and gives 1970-01-02; if the conversion fails, the sentence simply goes without a date.
    if (::gmtime_r(&secs, &day) && std::strftime(buf, sizeof buf, "%Y-%m-%d", &day) > 0) {
      text += std::string(", the backup of ") + buf + " (UTC)";
    }
  }
  text += ".";
  // The kept file is tested now, when the text is made, not when the restore was recorded. The
  // lacks text is added only if that file can be read.
  if (r.kept && sqlite_can_read(*r.kept)) {
    text += " What was written after that backup is not in use: it is in the file it replaced, kept as " +
            *r.kept + ".";
    if (!r.lacks.empty()) text += " " + r.lacks;
  } else if (r.kept) {
    // A file SQLite cannot read holds nothing the user could get back.
    text += " What was written after that backup is lost: the file it replaced cannot be read (it was "
            "moved aside as " + *r.kept + ").";
  } else {
    text += " No database file was found in its place.";
  }
  return text;
}

void record_backup_failure(const fs::path& dir, std::int64_t day, const std::string& text) {
  std::lock_guard lock(g_records_mu);
  const fs::path file = in_folder(dir, kBackupNoticeName);
  Json stored = read_json_file(file);
  auto told_day = stored.is_object() ? stored.find("day") : stored.end();
  // One notice per day value: later failures of the same day change nothing, even after the notice
  // was shown. Another day's failure replaces the stored notice and is unshown again.
  if (stored.is_object() && told_day != stored.end() && told_day->is_number_integer() &&
      told_day->get<std::int64_t>() == day) {
    return;
  }
  Json notice = Json::object();
  notice["day"] = day;
  notice["text"] = text;
  notice["shown"] = false;
  (void)write_json_file(file, notice);
}

std::vector<std::string> take_backup_notices(const fs::path& dir) {
  std::lock_guard lock(g_records_mu);
  const fs::path file = in_folder(dir, kBackupNoticeName);
  Json stored = read_json_file(file);
  if (!stored.is_object()) return {};
  auto text = stored.find("text");
  auto shown = stored.find("shown");
  if (text == stored.end() || !text->is_string() || (shown != stored.end() && shown->is_boolean() && shown->get<bool>())) {
    return {};
  }
  // Day and text stay in the file, so record_backup_failure still recognises the day and does not
  // announce it twice.
  stored["shown"] = true;
  // Marked before it is answered, as a restore notice is.
  if (!write_json_file(file, stored)) return {};
  return {text->get<std::string>()};
}

}  // namespace orv

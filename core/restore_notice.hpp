#pragma once
// Every restore of the database at start-up is written down in "restores.json" beside it:
// when, from which backup, and where the file it replaced is kept. The workspace shows each
// restore once; the file keeps the last few as a record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orv {

inline constexpr const char* kRestoreRecordName = "restores.json";

struct RestoreRecord {
  std::string stamp;             // the millisecond suffix of the restore's files
  std::int64_t at_ms = 0;        // when the restore ran
  std::string database;          // the database path
  std::string from;              // the backup copied in (empty when not known)
  std::optional<std::int64_t> backup_ms;  // when that backup was written, where known
  std::optional<std::string> kept;  // the replaced file, kept aside; none when there was none
  bool shown = false;            // handed to the workspace already
  std::string lacks;             // which changes of the replaced file the backup lacks, said whole
};

// Adds the record (one with the same stamp is replaced). The file is owner-only and replaced
// whole, so a crash leaves the old list or the new one.
Status record_restore(const std::filesystem::path& dir, const RestoreRecord& record);
// Removes the record of a restore that was undone.
void drop_restore_record(const std::filesystem::path& dir, const std::string& stamp);
std::vector<RestoreRecord> restore_records(const std::filesystem::path& dir);

// The restores not yet shown, oldest first; each is answered once and marked shown.
std::vector<RestoreRecord> take_restore_notices(const std::filesystem::path& dir);

// What the workspace shows for a restore: the backup and its day (UTC), and where the
// replaced file, with every change made after that backup, is kept.
std::string restore_notice_text(const RestoreRecord& record);

// A day's copy that could not be made. Every failure goes to the debug log; the workspace hears
// of the first of each UTC day once, from "backup-notice.json" beside the database.
inline constexpr const char* kBackupNoticeName = "backup-notice.json";
// Kept for the workspace unless a failure of the same day already was.
void record_backup_failure(const std::filesystem::path& dir, std::int64_t day, const std::string& text);
// The kept failure's text when it has not been shown yet; it is then marked shown.
std::vector<std::string> take_backup_notices(const std::filesystem::path& dir);

}  // namespace orv

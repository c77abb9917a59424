/*
 * Keeps day copies of the database in a "backups" folder beside it, rotating through three slots
 * picked by the day number modulo 3. backup_database_daily_at drives a run: day_slot_to_fill
 * clears leftovers and decides whether a copy is needed, day_copy_target decides which file may be
 * overwritten, then the copy is made and renamed into place. Row counts from store_counts keep a
 * shrunken database from replacing a fuller copy. Nothing is held in memory between runs: a slot's
 * modification time tells whether today's copy exists.
 */
#include "core/store_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/console.hpp"
#include "core/debug_log.hpp"
#include "core/restore_notice.hpp"
#include "core/store_file_steps.hpp"
#include "core/text.hpp"

namespace orv {

using namespace file_steps;

// An empty result means the file could not be read as a database, while zero counts mean it opened
// and lacks the tables. day_copy_target depends on the difference, since it overwrites a slot that
// gives no counts.
std::optional<StoreCounts> store_counts(const fs::path& path) {
  if (!has_sqlite_header(path)) return std::nullopt;
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::nullopt;
  auto count = [&](const char* sql) -> std::optional<std::int64_t> {
    auto st = db->prepare(sql);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto v = st->int64(0);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  };
  // A failed query answers false too, so that table's counts stay 0.
  auto has_table = [&](const char* name) {
    auto st = db->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st || !st->bind(1, name)) return false;
    auto row = st->step();
    return row && *row && st->int64(0).ok() && *st->int64(0) > 0;
  };
  StoreCounts c;
  // A database from before threads existed, or one that is not ours, holds none.
  if (has_table("threads")) {
    auto n = count("SELECT count(*) FROM threads");
    if (!n) return std::nullopt;
    c.threads = *n;
  }
  if (has_table("turns")) {
    auto n = count("SELECT count(*) FROM turns");
    if (!n) return std::nullopt;
    c.turns = *n;
  }
  if (has_table("removal_counts")) {
    // Unlike the row counts above, a failure here does not discard the result: the removals count
    // as 0.
    c.removed_threads = count("SELECT COALESCE(SUM(threads), 0) FROM removal_counts").value_or(0);
    c.removed_turns = count("SELECT COALESCE(SUM(turns), 0) FROM removal_counts").value_or(0);
  }
  return c;
}

// Whole UTC days since the epoch: 86399999 ms is day 0 and 86400000 ms is day 1. Times before the
// epoch become day 0, so the slot index is never negative.
std::int64_t day_number(std::int64_t ms) {
  if (ms < 0) return 0;
  return ms / 1000 / 86400;
}

// The reason lands in the middle of a sentence in the recorded notice, so pass it without a
// closing full stop.
void file_steps::report_backup_failure(const fs::path& db_path, std::int64_t today, const std::string& reason) {
  print_line(fill("[backup] failed: {}\n", {reason}));
  const fs::path dir = db_path.parent_path();
  debug_log(dir.string(), "[backup] failed: " + reason);
  record_backup_failure(dir, today,
                        "Today's backup of the local database could not be made: " + reason +
                            ". Orvanel tries again at its next start.");
}

namespace {

// A copy that a quit or a kill cut short is as large as the store and never finished.
void remove_partial_copies(const fs::path& folder) {
  for (const auto& p : list_matching(folder, [](const std::string& n) {
         // The prefix and endings also match partial files of the "-smaller" copies.
         return starts_with(n, "orvanel-slot") &&
                (ends_with(n, ".sqlite.partial") || ends_with(n, ".sqlite.partial-journal"));
       })) {
    struct stat st{};
    // Uses lstat, so a link or folder with a matching name is left alone.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove_quietly(p);
  }
}

// Day 20000 gives slot 2, and day 20003 comes back to it, so a slot's previous copy is normally at
// least three days old.
fs::path day_slot(const fs::path& db_path, std::int64_t today) {
  return db_path.parent_path() / "backups" / ("orvanel-slot" + std::to_string(today % 3) + ".sqlite");
}

// One copy per slot and day.
bool written_today(const fs::path& slot, std::int64_t today) {
  struct stat st{};
  if (::stat(slot.c_str(), &st) != 0) return false;
  // Same division and clamp as day_number, so both sides count days alike.
  std::int64_t mdays = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec) / 86400;
  return mdays == today;
}

}  // namespace

// Looks only at whether the database exists and the slot's date. The header is tested later, in
// day_slot_to_fill, so true here does not promise a copy.
bool daily_backup_due_at(const fs::path& db_path, std::int64_t now) {
  struct stat db_st{};
  if (::stat(db_path.c_str(), &db_st) != 0) return false;
  return !written_today(day_slot(db_path, day_number(now)), day_number(now));
}

// Gives the slot only when a copy should be made now. Leftovers are cleared first, even on days
// when no copy is due.
std::optional<fs::path> file_steps::day_slot_to_fill(const fs::path& db_path, std::int64_t now) {
  fs::path folder = db_path.parent_path() / "backups";
  remove_partial_copies(folder);
  // Followed like the restore check: a link to nowhere is a missing database, not a damaged one.
  struct stat db_st{};
  if (::stat(db_path.c_str(), &db_st) != 0) return std::nullopt;
  if (!has_sqlite_header(db_path)) {
    print_line(fill("[backup] skipped malformed database {}\n", {db_path.string()}));
    return std::nullopt;
  }
  std::int64_t today = day_number(now);
  if (auto made = create_private_directories(folder); !made) {
    struct stat folder_st{};
    // Looked up only to word the failure: a file in the folder's place gets its own message.
    bool not_folder = ::stat(folder.c_str(), &folder_st) == 0 && !S_ISDIR(folder_st.st_mode);
    report_backup_failure(db_path, today,
                          not_folder ? fill("{} is a file, not a folder", {folder.string()})
                                     : fill("the folder {} cannot be made: {}", {folder.string(), made.error()}));
    return std::nullopt;
  }
  fs::path target = day_slot(db_path, today);
  if (written_today(target, today)) return std::nullopt;
  return target;
}

// Rows are compared between the slot and `copied`; `db_path` serves only to find the log folder.
fs::path file_steps::day_copy_target(const fs::path& db_path, const fs::path& copied, const fs::path& slot_path,
                         std::int64_t today) {
  auto slot = store_counts(slot_path);
  if (!slot) return slot_path;
  auto live = store_counts(copied);
  auto explained = [](std::int64_t now_rows, std::int64_t now_removed, std::int64_t then_rows,
                      std::int64_t then_removed) {
    // A drop is accepted when removals recorded since the slot's copy cover it. With 10 threads in
    // the slot and 7 now, 3 further removals give 7 + 3 >= 10 and the slot is reused; 1 gives 8,
    // and it is kept.
    return now_rows + std::max<std::int64_t>(0, now_removed - then_removed) >= then_rows;
  };
  // Threads and turns must both pass. A database whose rows cannot be counted never replaces a
  // slot that can be.
  if (live && explained(live->threads, live->removed_threads, slot->threads, slot->removed_threads) &&
      explained(live->turns, live->removed_turns, slot->turns, slot->removed_turns)) {
    return slot_path;
  }
  fs::path other = slot_path.parent_path() / ("orvanel-slot" + std::to_string(today % 3) + "-smaller.sqlite");
  print_line(fill("[backup] kept {} ({} threads, {} turns): the database holds fewer; writing {} instead\n",
                  {slot_path.string(), std::to_string(slot->threads), std::to_string(slot->turns),
                   other.string()}));
  debug_log(db_path.parent_path().string(),
               fill("[backup] kept {} ({} threads, {} turns); the database holds {} threads, {} turns",
                    {slot_path.string(), std::to_string(slot->threads), std::to_string(slot->turns),
                     live ? std::to_string(live->threads) : std::string("?"),
                     live ? std::to_string(live->turns) : std::string("?")}));
  return other;
}


void backup_database_daily_at(const fs::path& db_path, std::int64_t now) {
  std::int64_t today = day_number(now);
  // Asked before day_slot_to_fill, which deletes the partial copies a cut run leaves.
  const bool was_cut = day_copy_was_cut_short(db_path);
  auto slot = day_slot_to_fill(db_path, now);
  if (was_cut) take_day_copy_cut_note(db_path, today);
  if (!slot) return;
  fs::path target = day_copy_target(db_path, db_path, *slot, today);
  // Written beside the slot and renamed over it, so a crash mid-copy never costs the old copy.
  fs::path partial = with_suffix(target, ".partial");
  // The copy opens its target without following links, so a link left at this name would make it
  // fail.
  remove_quietly(partial);
  CopyOutcome copied = copy_store_private(db_path, partial);
  int err = copied.err;
  // A failed rename puts its errno in `err`, so the report below covers both steps.
  if (copied.ok && !rename_ok(partial, target, &err)) copied.ok = false;
  if (!copied.ok) {
    remove_quietly(partial);
    report_backup_failure(db_path, today, os_error_text(err));
    return;
  }
  sync_dir(target.parent_path());
  print_line(fill("[backup] wrote {} ({} bytes)\n",
                  {target.string(), std::to_string(copied.bytes)}));
}

}  // namespace orv

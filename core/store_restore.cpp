#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.hpp"
#include "core/restore_notice.hpp"
#include "core/store_file_steps.hpp"
#include "core/text.hpp"

namespace orv {

using namespace file_steps;

namespace {

// Moves the side files of `from` to the same suffixes of `to`; on failure puts back what it
// moved and names the file that would not move. A name already taken gets a further suffix,
// so nothing is overwritten.
struct SideMove {
  bool ok = true;
  fs::path failed_from, failed_to;
  int err = 0;
};

SideMove move_side_files(const RestoreFileOps& ops, const fs::path& from, const fs::path& to) {
  SideMove out;
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const char* suffix : kSideSuffixes) {
    fs::path src = with_suffix(from, suffix);
    if (!exists_no_follow(src)) continue;
    fs::path dst = with_suffix(to, suffix);
    for (int n = 1; exists_no_follow(dst); ++n) dst = with_suffix(to, (std::string(suffix) + "." + std::to_string(n)).c_str());
    if (int err = ops.rename(src, dst); err != 0) {
      for (auto& [a, b] : moved) (void)ops.rename(b, a);
      out.ok = false;
      out.failed_from = src;
      out.failed_to = dst;
      out.err = err;
      return out;
    }
    moved.emplace_back(src, dst);
  }
  return out;
}

// Puts the preserved database (and its side files) back under its own name.
void put_back(const RestoreFileOps& ops, const fs::path& preserved, const fs::path& db_path) {
  (void)ops.rename(preserved, db_path);
  (void)move_side_files(ops, preserved, db_path);
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> file_steps::restore_candidates(const fs::path& db_path) {
  fs::path dir = db_path.parent_path();
  std::vector<fs::path> candidates;
  for (auto& p : list_matching(dir.empty() ? fs::path(".") : dir, [](const std::string& n) {
         return starts_with(n, "orvanel.sqlite.devbak-") || starts_with(n, "orvanel.sqlite.backup-");
       })) {
    if (is_valid_sqlite_file(p)) candidates.push_back(p);
  }
  for (auto& p : list_matching(dir / "backups", [](const std::string& n) {
         return starts_with(n, "orvanel-slot") && ends_with(n, ".sqlite");
       })) {
    if (is_valid_sqlite_file(p)) candidates.push_back(p);
  }
  return candidates;
}

// A restore goes: copy the backup to ".restore-N", check it, record it, move the database
// (and its side files) to ".invalid-N", move the copy in. A crash leaves the files of one of
// those steps; this finishes a restore whose database was already moved aside, and undoes one
// that never got that far.
Status file_steps::finish_interrupted_restore(const fs::path& db_path, const RestoreFileOps& ops) {
  fs::path dir = db_path.parent_path();
  fs::path listing = dir.empty() ? fs::path(".") : dir;
  const std::string staged_prefix = db_path.filename().string() + ".restore-";
  auto staged = list_matching(listing, [&](const std::string& n) {
    return starts_with(n, staged_prefix) && all_digits(std::string_view(n).substr(staged_prefix.size()));
  });
  // Newest first: only the newest can be the one that a crash cut short.
  std::sort(staged.begin(), staged.end(), [&](const fs::path& a, const fs::path& b) {
    auto num = [&](const fs::path& p) { return std::stoll(p.filename().string().substr(staged_prefix.size())); };
    return num(a) > num(b);
  });
  for (const auto& staging : staged) {
    std::string stamp = staging.filename().string().substr(staged_prefix.size());
    fs::path preserved = with_suffix(db_path, (".invalid-" + stamp).c_str());
    DbEntry entry = db_entry(db_path);
    bool have_preserved = exists_no_follow(preserved);
    if (!holds_nothing(entry)) {
      // The database is still in place: the restore never moved it. Its copy goes.
      if (!have_preserved) {
        remove_quietly(staging);
        drop_restore_record(dir, stamp);
        log_line(dir, fill("[database] removed {} left by an interrupted restore\n", {staging.string()}));
      }
      continue;
    }
    if (!is_valid_sqlite_file(staging)) {
      remove_quietly(staging);
      drop_restore_record(dir, stamp);
      if (have_preserved && entry == DbEntry::Missing) put_back(ops, preserved, db_path);
      log_line(dir, fill("[database] undid an interrupted restore of {}\n", {db_path.string()}));
      continue;
    }
    // What stands in the way holds nothing: an empty file or a link to nowhere.
    if (entry == DbEntry::Empty || entry == DbEntry::Dangling) remove_quietly(db_path);
    // Side files at the database name belong to the file moved aside, never to the copy.
    if (auto side = move_side_files(ops, db_path, preserved); !side.ok) {
      return fail(fill("preserve invalid database {} as {}: {}",
                       {side.failed_from.string(), side.failed_to.string(), os_error_text(side.err)}));
    }
    if (int err = ops.rename(staging, db_path); err != 0) {
      return fail(fill("restore database from {} to {}: {}",
                       {staging.string(), db_path.string(), os_error_text(err)}));
    }
    sync_dir(dir);
    bool known = false;
    for (const auto& r : restore_records(dir)) known = known || r.stamp == stamp;
    if (!known) {
      RestoreRecord rec;
      rec.stamp = stamp;
      rec.at_ms = now_ms_or_zero();
      rec.database = db_path.string();
      if (have_preserved) rec.kept = preserved.string();
      (void)record_restore(dir, rec);
    }
    log_line(dir, fill("[database] finished an interrupted restore of {}; {}\n",
                       {db_path.string(), have_preserved ? "preserved file as " + preserved.string()
                                                         : std::string("no file was replaced")}));
    return ok_status();
  }
  return ok_status();
}

Status file_steps::restore_newest_backup(const fs::path& db_path, const RestoreFileOps& ops,
                             const std::vector<fs::path>& candidates, bool replaced) {
  fs::path dir = db_path.parent_path();
  // Latest modification time; on a tie the one found later wins.
  std::size_t best = 0;
  MTime best_time = modification_time(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    MTime t = modification_time(candidates[i]);
    if (t >= best_time) {
      best = i;
      best_time = t;
    }
  }
  const fs::path& chosen = candidates[best];

  std::int64_t now = now_ms_or_zero();
  std::string stamp = std::to_string(now);
  fs::path staging = with_suffix(db_path, (".restore-" + stamp).c_str());
  fs::path preserved = with_suffix(db_path, (".invalid-" + stamp).c_str());

  if (int err = ops.copy(chosen, staging); err != 0) {
    remove_quietly(staging);
    return fail(fill("stage database restore from {} as {}: {}",
                     {chosen.string(), staging.string(), os_error_text(err)}));
  }
  if (!is_valid_sqlite_file(staging)) {
    remove_quietly(staging);
    return fail(fill("staged database restore from {} did not pass SQLite integrity checking",
                     {chosen.string()}));
  }
  RestoreRecord rec;
  rec.stamp = stamp;
  rec.at_ms = now;
  rec.database = db_path.string();
  rec.from = chosen.string();
  if (best_time.sec > 0) rec.backup_ms = best_time.sec * 1000 + best_time.nsec / 1000000;
  if (replaced) rec.kept = preserved.string();
  // Written before the renames, so a restore that a crash completes is still told.
  (void)record_restore(dir, rec);
  auto undo_record = [&] { drop_restore_record(dir, stamp); };

  if (replaced) {
    if (int err = ops.rename(db_path, preserved); err != 0) {
      undo_record();
      return fail(fill("preserve invalid database {} as {}: {}",
                       {db_path.string(), preserved.string(), os_error_text(err)}));
    }
  }
  // A journal or WAL of the replaced file must not be replayed into the restored copy.
  SideMove side = move_side_files(ops, db_path, preserved);
  if (!side.ok) {
    if (replaced) (void)ops.rename(preserved, db_path);
    remove_quietly(staging);
    undo_record();
    return fail(fill("preserve invalid database {} as {}: {}",
                     {side.failed_from.string(), side.failed_to.string(), os_error_text(side.err)}));
  }
  if (int err = ops.rename(staging, db_path); err != 0) {
    remove_quietly(staging);
    if (replaced) put_back(ops, preserved, db_path);
    undo_record();
    return fail(fill("restore database from {} to {}: {}",
                     {chosen.string(), db_path.string(), os_error_text(err)}));
  }
  sync_dir(dir);
  if (!is_valid_sqlite_file(db_path)) {
    remove_quietly(db_path);
    if (replaced) put_back(ops, preserved, db_path);
    undo_record();
    return fail(fill("restored database from {} did not pass SQLite integrity checking",
                     {chosen.string()}));
  }
  if (replaced) {
    log_line(dir, fill("[database] restored {} from {}; preserved malformed file as {}\n",
                       {db_path.string(), chosen.string(), preserved.string()}));
  } else {
    log_line(dir, fill("[database] restored missing {} from {}\n", {db_path.string(), chosen.string()}));
  }
  return ok_status();
}


RestoreFileOps default_restore_file_ops() {
  RestoreFileOps ops;
  ops.copy = [](const fs::path& from, const fs::path& to) {
    CopyOutcome c = copy_private(from, to);
    return c.ok ? 0 : (c.err ? c.err : EIO);
  };
  ops.rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return ops;
}

}  // namespace orv

// Building the index beside the running program: a fresh, empty index of this version put in
// place, then the turns indexed batch by batch, each batch its own short write that gives way
// to the commands, and an unfinished build gone on with at the next start.
#include "core/search_index.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/db_file.hpp"
#include "core/search_index_give_way.hpp"
#include "core/search_index_schema.hpp"
#include "core/search_index_trust.hpp"

namespace orv {

using namespace search_index_parts;

namespace {

// An index too damaged for SQLite to open cannot be dropped the ordinary way: its schema row
// goes by hand, then its own tables. The connection is new so no stale schema is kept.
DbStatus force_drop_index(const std::filesystem::path& db_path, const std::string& name) {
  {
    auto db = open_store(db_path);
    if (!db) return db.error();
    wait_in_background(*db);
    if (auto r = db->exec(kDropTriggers); !r) return r;
    if (auto r = db->exec(("PRAGMA writable_schema = ON; "
                           "DELETE FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'; "
                           "PRAGMA writable_schema = OFF").c_str());
        !r) {
      return r;
    }
  }
  auto db = open_store(db_path);
  if (!db) return db.error();
  wait_in_background(*db);
  std::string sql;
  for (const char* shadow : {"_data", "_idx", "_docsize", "_config", "_content"}) {
    sql += "DROP TABLE IF EXISTS " + name + shadow + "; ";
  }
  return db->exec(sql.c_str());
}

// The old index's data goes a few hundred rows per transaction, each giving way, so that no
// command waits for the whole of it; the emptied table is then dropped at little cost.
DbStatus drop_old_index(Db& db, GiveWay& way) {
  if (!table_exists(db, kOldIndex)) return db_ok();
  for (const std::string& shadow : {std::string(kOldIndex) + "_data", std::string(kOldIndex) + "_docsize"}) {
    if (!table_exists(db, shadow)) continue;
    while (true) {
      if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r;
      auto del = db.run("DELETE FROM " + shadow + " WHERE rowid IN (SELECT rowid FROM " + shadow + " LIMIT 500)");
      std::int64_t n = db.changes();
      if (!del) {
        (void)db.exec("ROLLBACK");
        return del;
      }
      if (auto r = db.exec("COMMIT"); !r) {
        (void)db.exec("ROLLBACK");
        return r;
      }
      way.after_commit();
      if (n == 0) break;
    }
  }
  return db.exec("DROP TABLE turns_search_old");
}

// Puts an empty index of this version in place, with the mark at zero. An existing index is
// moved aside at once and dropped in pieces afterwards.
DbStatus recreate(Db& db, GiveWay& way) {
  if (auto r = drop_old_index(db, way); !r) return r;
  // Immediate: a transaction that reads first could not wait for a command's lock to write.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r;
  auto rollback = [&](DbStatus r) {
    (void)db.exec("ROLLBACK");
    return r;
  };
  if (auto r = db.exec(kDropTriggers); !r) return rollback(r);
  if (table_exists(db, "turns_search")) {
    if (auto r = db.exec("ALTER TABLE turns_search RENAME TO turns_search_old"); !r) return rollback(r);
  }
  // A small table of a few bytes a turn: dropped at once.
  if (auto r = db.exec("DROP TABLE IF EXISTS turns_search_tails"); !r) return rollback(r);
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS turn_search_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
                          "indexed_upto INTEGER NOT NULL DEFAULT 0)",
                          "INSERT OR IGNORE INTO turn_search_state (id) VALUES (1)",
                          "UPDATE turn_search_state SET indexed_upto = 0 WHERE id = 1", kIndexTable, kTailsTable,
                          kTailsPairIndex, kTailsLastIndex}) {
    if (auto r = db.exec(sql); !r) return rollback(r);
  }
  for (const auto& sql : {insert_trigger(), delete_trigger(), update_trigger()}) {
    if (auto r = db.exec(sql.c_str()); !r) return rollback(r);
  }
  if (auto r = db.exec("COMMIT"); !r) return rollback(r);
  way.after_commit();
  return drop_old_index(db, way);
}

// One batch: the next turns above the kept rowid, indexed chunk by chunk with their current
// text, and the mark moved past them in the same transaction. The batch ends early once a
// command waits for the lock. Answers the turns indexed, or -1 - that when done.
DbResult<std::int64_t> index_batch(Db& db, const SearchIndexBuild& build, GiveWay& way) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r.error();
  auto rollback = [&](DbError e) -> DbResult<std::int64_t> {
    (void)db.exec("ROLLBACK");
    return e;
  };
  auto upto = one_int(db, "SELECT indexed_upto FROM turn_search_state WHERE id = 1");
  if (!upto) return rollback(upto.error());
  const std::int64_t batch = std::max<std::int64_t>(build.batch, 1);
  const std::int64_t chunk = std::clamp<std::int64_t>(build.chunk, 1, batch);
  std::int64_t from = *upto, added = 0;
  while (added < batch) {
    std::int64_t take = std::min(chunk, batch - added);
    auto last = one_int(db, "SELECT COALESCE(MAX(rowid), -1) FROM (SELECT rowid FROM turns WHERE rowid > " +
                                std::to_string(from) + " ORDER BY rowid LIMIT " + std::to_string(take) + ")");
    if (!last) return rollback(last.error());
    if (*last < 0) break;
    auto ins = db.run("INSERT INTO turns_search(rowid, text) SELECT rowid, " + indexed_text("turns") +
                          " FROM turns WHERE rowid > ?1 AND rowid <= ?2",
                      from, *last);
    if (!ins) return rollback(ins.error());
    std::int64_t indexed = db.changes();
    auto tails = db.run("INSERT OR REPLACE INTO turns_search_tails (turn, t1, t2) " +
                            tails_select("r", indexed_text("turns"), " FROM turns WHERE rowid > ?1 AND rowid <= ?2"),
                        from, *last);
    if (!tails) return rollback(tails.error());
    added += indexed;
    from = *last;
    if (build.on_chunk) build.on_chunk();
    if (way.someone_waited() || (build.stop && build.stop())) break;
  }
  auto more = one_int(db, "SELECT EXISTS (SELECT 1 FROM turns WHERE rowid > " + std::to_string(from) + ")");
  if (!more) return rollback(more.error());
  std::int64_t mark = *more ? from : kSearchIndexComplete;
  if (auto up = db.run("UPDATE turn_search_state SET indexed_upto = ?1 WHERE id = 1", mark); !up) {
    return rollback(up.error());
  }
  if (auto r = db.exec("COMMIT"); !r) return rollback(r.error());
  way.after_commit();
  return *more ? added : -1 - added;
}

}  // namespace

Result<bool> keep_search_index(const std::filesystem::path& db_path, const SearchIndexReport& report,
                               const std::function<void(const std::string&)>& log, std::int64_t batch) {
  SearchIndexBuild build;
  build.batch = batch;
  return keep_search_index(db_path, report, log, build);
}

Result<bool> keep_search_index(const std::filesystem::path& db_path, const SearchIndexReport& report,
                               const std::function<void(const std::string&)>& log, const SearchIndexBuild& build) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  wait_in_background(*db);
  GiveWay way;
  auto upto = kept_upto(*db);
  bool resumable = upto && *upto != kSearchIndexComplete && *upto >= 0 && sound_upto(*db, *upto, build);
  if (search_index_sound(*db, build)) {
    set_trusted(*db, true);
    // An old index a run left half-dropped goes now.
    if (auto r = drop_old_index(*db, way); !r && log) log("[search-index] " + db_error_text(r.error()));
    return false;
  }
  set_trusted(*db, false);
  auto total = one_int(*db, "SELECT COUNT(*) FROM turns");
  if (!total) return db_fail(total.error());
  SearchIndexProgress progress{0, *total, false};
  if (resumable) {
    auto done = one_int(*db, "SELECT COUNT(*) FROM turns WHERE rowid <= " + std::to_string(*upto));
    if (!done) return db_fail(done.error());
    progress.indexed = *done;
    if (log) {
      log("[search-index] going on with the search index: " + std::to_string(*done) + " of " +
          std::to_string(*total) + " turns indexed");
    }
    if (auto r = drop_old_index(*db, way); !r && log) log("[search-index] " + db_error_text(r.error()));
  } else {
    if (log) log("[search-index] building the search index over " + std::to_string(*total) + " turns");
    if (auto r = recreate(*db, way); !r) {
      if (log) log("[search-index] the old index cannot be opened (" + db_error_text(r.error()) + "); removing it");
      db = DbResult<Db>(Db());
      for (const char* name : {"turns_search", kOldIndex}) {
        if (auto forced = force_drop_index(db_path, name); !forced) return db_fail(forced.error());
      }
      db = open_store(db_path);
      if (!db) return db_fail(db.error());
      wait_in_background(*db);
      if (auto again = recreate(*db, way); !again) return db_fail(again.error());
    }
  }
  if (report) report(progress);
  std::int64_t logged_tenth = *total > 0 ? progress.indexed * 10 / *total : 0;
  while (true) {
    auto added = index_batch(*db, build, way);
    if (!added) return db_fail(added.error());
    bool done = *added < 0;
    progress.indexed += done ? -1 - *added : *added;
    if (done) break;
    if (build.stop && build.stop()) return false;
    if (report) report(progress);
    std::int64_t tenth = *total > 0 ? progress.indexed * 10 / *total : 0;
    if (log && tenth > logged_tenth) {
      logged_tenth = tenth;
      log("[search-index] " + std::to_string(progress.indexed) + " of " + std::to_string(*total) + " turns indexed");
    }
  }
  set_trusted(*db, true);
  progress.done = true;
  if (report) report(progress);
  if (log) log("[search-index] search index complete: " + std::to_string(progress.indexed) + " turns");
  return true;
}

}  // namespace orv

#include "core/search_index.hpp"

#include <algorithm>

#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// The text the index holds for a turn: what the search reads, `$.text`; the raw value when it
// is not JSON, so that such a turn still reaches the matching rule (and its error) when its
// bytes hold the query.
std::string indexed_text(const char* row) {
  std::string r = std::string(row) + ".content_raw_json";
  return "CASE WHEN json_valid(" + r + ") THEN json_extract(" + r + ", '$.text') ELSE " + r + " END";
}

constexpr const char* kKept = "(SELECT indexed_upto FROM turn_search_state WHERE id = 1)";

std::string insert_trigger() {
  return std::string("CREATE TRIGGER turns_search_insert AFTER INSERT ON turns WHEN new.rowid <= ") + kKept +
         " BEGIN INSERT INTO turns_search(rowid, text) VALUES (new.rowid, " + indexed_text("new") + "); END";
}

std::string delete_trigger() {
  return std::string("CREATE TRIGGER turns_search_delete AFTER DELETE ON turns WHEN old.rowid <= ") + kKept +
         " BEGIN INSERT INTO turns_search(turns_search, rowid, text) VALUES ('delete', old.rowid, " +
         indexed_text("old") + "); END";
}

std::string update_trigger() {
  return std::string("CREATE TRIGGER turns_search_update AFTER UPDATE OF content_raw_json ON turns WHEN old.rowid <= ") +
         kKept + " BEGIN INSERT INTO turns_search(turns_search, rowid, text) VALUES ('delete', old.rowid, " +
         indexed_text("old") + "); INSERT INTO turns_search(rowid, text) VALUES (new.rowid, " + indexed_text("new") +
         "); END";
}

constexpr const char* kIndexTable =
    "CREATE VIRTUAL TABLE turns_search USING fts5(text, content='', tokenize='trigram')";

DbResult<std::int64_t> one_int(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto r = st->first_row(); !r) return r.error();
  return st->int64(0);
}

std::optional<std::string> schema_sql(Db& db, const char* name) {
  auto st = db.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  if (!st || !st->bind(1, name)) return std::nullopt;
  if (auto r = st->step(); !r || !*r) return std::nullopt;
  auto sql = st->text(0);
  if (!sql) return std::nullopt;
  return *sql;
}

bool schema_is_ours(Db& db) {
  const std::pair<const char*, std::string> expected[] = {
      {"turns_search", kIndexTable},
      {"turns_search_insert", insert_trigger()},
      {"turns_search_delete", delete_trigger()},
      {"turns_search_update", update_trigger()},
  };
  for (const auto& [name, sql] : expected) {
    auto stored = schema_sql(db, name);
    if (!stored || *stored != sql) return false;
  }
  return true;
}

// The first few characters of a text, enough for the tokenizer.
std::string leading_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < text.size(); ++n) (void)decode_utf8_at(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)decode_utf8_at(text, i);
  return n;
}

namespace {

// A sample of turns, spread over the rowids, each looked up by the start of its own text.
bool sample_found(Db& db) {
  auto st = db.prepare("SELECT rowid, " + indexed_text("turns") +
                       " FROM turns WHERE rowid >= ?1 AND " + indexed_text("turns") +
                       " IS NOT NULL ORDER BY rowid LIMIT 1");
  auto top = one_int(db, "SELECT COALESCE(MAX(rowid), 0) FROM turns");
  if (!st || !top) return false;
  auto look = db.prepare("SELECT 1 FROM turns_search WHERE turns_search MATCH ?1 AND rowid = ?2");
  if (!look) return false;
  constexpr int kSamples = 16;
  for (int k = 0; k < kSamples; ++k) {
    (void)sqlite3_reset(st->handle());
    if (!st->bind(1, *top * k / kSamples)) return false;
    auto row = st->step();
    if (!row) return false;
    if (!*row) continue;
    auto rowid = st->int64(0);
    if (!rowid) return false;
    // Text, number or JSON: read as text the way the index read it.
    const unsigned char* raw = sqlite3_column_text(st->handle(), 1);
    std::string text = raw ? reinterpret_cast<const char*>(raw) : "";
    std::string start = leading_chars(text, 12);
    if (utf8_char_count(start) < kSearchIndexMinChars) continue;
    (void)sqlite3_reset(look->handle());
    if (!look->bind(1, search_index_phrase(start)) || !look->bind(2, *rowid)) return false;
    auto found = look->step();
    if (!found || !*found) return false;
  }
  return true;
}

constexpr const char* kDropTriggers =
    "DROP TRIGGER IF EXISTS turns_search_insert; DROP TRIGGER IF EXISTS turns_search_delete; "
    "DROP TRIGGER IF EXISTS turns_search_update";

// An index too damaged for SQLite to open cannot be dropped the ordinary way: its schema row
// goes by hand, then its own tables. The connection is new so no stale schema is kept.
DbStatus force_drop_index(const std::filesystem::path& db_path) {
  {
    auto db = open_store(db_path);
    if (!db) return db.error();
    if (auto r = db->exec(kDropTriggers); !r) return r;
    if (auto r = db->exec("PRAGMA writable_schema = ON; "
                          "DELETE FROM sqlite_master WHERE type = 'table' AND name = 'turns_search'; "
                          "PRAGMA writable_schema = OFF");
        !r) {
      return r;
    }
  }
  auto db = open_store(db_path);
  if (!db) return db.error();
  return db->exec(
      "DROP TABLE IF EXISTS turns_search_data; DROP TABLE IF EXISTS turns_search_idx; "
      "DROP TABLE IF EXISTS turns_search_docsize; DROP TABLE IF EXISTS turns_search_config; "
      "DROP TABLE IF EXISTS turns_search_content");
}

DbStatus recreate(Db& db) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.error();
  for (const char* sql : {kDropTriggers, "DROP TABLE IF EXISTS turns_search",
                          "CREATE TABLE IF NOT EXISTS turn_search_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
                          "indexed_upto INTEGER NOT NULL DEFAULT 0)",
                          "INSERT OR IGNORE INTO turn_search_state (id) VALUES (1)",
                          "UPDATE turn_search_state SET indexed_upto = 0 WHERE id = 1", kIndexTable}) {
    if (auto r = db.exec(sql); !r) return r;
  }
  for (const auto& sql : {insert_trigger(), delete_trigger(), update_trigger()}) {
    if (auto r = db.exec(sql.c_str()); !r) return r;
  }
  return tx->commit();
}

// One batch: the next turns above the kept rowid, indexed with their current text, and the
// mark moved past them in the same transaction. Answers the turns indexed, or -1 when done.
DbResult<std::int64_t> index_batch(Db& db, std::int64_t batch) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r.error();
  auto rollback = [&](DbError e) -> DbResult<std::int64_t> {
    (void)db.exec("ROLLBACK");
    return e;
  };
  auto upto = one_int(db, "SELECT indexed_upto FROM turn_search_state WHERE id = 1");
  if (!upto) return rollback(upto.error());
  auto last = one_int(db, "SELECT COALESCE(MAX(rowid), -1) FROM (SELECT rowid FROM turns WHERE rowid > " +
                              std::to_string(*upto) + " ORDER BY rowid LIMIT " + std::to_string(batch) + ")");
  if (!last) return rollback(last.error());
  std::int64_t added = 0;
  if (*last >= 0) {
    auto ins = db.run("INSERT INTO turns_search(rowid, text) SELECT rowid, " + indexed_text("turns") +
                          " FROM turns WHERE rowid > ?1 AND rowid <= ?2",
                      *upto, *last);
    if (!ins) return rollback(ins.error());
    added = db.changes();
  }
  auto more = one_int(db, "SELECT EXISTS (SELECT 1 FROM turns WHERE rowid > " + std::to_string(std::max(*last, *upto)) + ")");
  if (!more) return rollback(more.error());
  std::int64_t mark = *more ? *last : kSearchIndexComplete;
  if (auto up = db.run("UPDATE turn_search_state SET indexed_upto = ?1 WHERE id = 1", mark); !up) {
    return rollback(up.error());
  }
  if (auto r = db.exec("COMMIT"); !r) return rollback(r.error());
  return *more ? added : -1 - added;
}

}  // namespace

std::string search_index_phrase(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool search_index_ready(Db& db) {
  auto upto = one_int(db, "SELECT indexed_upto FROM turn_search_state WHERE id = 1");
  return upto && *upto == kSearchIndexComplete;
}

bool search_index_sound(Db& db) {
  if (!search_index_ready(db) || !schema_is_ours(db)) return false;
  auto entries = one_int(db, "SELECT COUNT(*) FROM turns_search_docsize");
  auto turns = one_int(db, "SELECT COUNT(*) FROM turns");
  if (!entries || !turns || *entries != *turns) return false;
  return sample_found(db);
}

void drop_search_index_trust(Db& db) {
  // The triggers go too: SQLite opens the index for every write of a turn that could fire them.
  (void)db.exec("UPDATE turn_search_state SET indexed_upto = 0 WHERE id = 1");
  (void)db.exec(kDropTriggers);
}

std::optional<std::vector<std::int64_t>> search_index_candidates(Db& db, std::string_view query, std::int64_t limit) {
  auto st = db.prepare("SELECT rowid FROM turns_search WHERE turns_search MATCH ?1 LIMIT ?2");
  if (!st) return std::nullopt;
  if (!st->bind(1, search_index_phrase(query)) || !st->bind(2, limit)) return std::nullopt;
  std::vector<std::int64_t> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) return out;
    auto id = st->int64(0);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
}

Result<bool> keep_search_index(const std::filesystem::path& db_path, const SearchIndexReport& report,
                               const std::function<void(const std::string&)>& log, std::int64_t batch) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  if (search_index_sound(*db)) return false;
  auto total = one_int(*db, "SELECT COUNT(*) FROM turns");
  if (!total) return db_fail(total.error());
  if (log) log("[search-index] building the search index over " + std::to_string(*total) + " turns");
  if (auto r = recreate(*db); !r) {
    if (log) log("[search-index] the old index cannot be opened (" + db_error_text(r.error()) + "); removing it");
    db = DbResult<Db>(Db());
    if (auto forced = force_drop_index(db_path); !forced) return db_fail(forced.error());
    db = open_store(db_path);
    if (!db) return db_fail(db.error());
    if (auto again = recreate(*db); !again) return db_fail(again.error());
  }
  SearchIndexProgress progress{0, *total, false};
  if (report) report(progress);
  std::int64_t logged_tenth = 0;
  while (true) {
    auto added = index_batch(*db, std::max<std::int64_t>(batch, 1));
    if (!added) return db_fail(added.error());
    bool done = *added < 0;
    progress.indexed += done ? -1 - *added : *added;
    if (done) break;
    if (report) report(progress);
    std::int64_t tenth = *total > 0 ? progress.indexed * 10 / *total : 0;
    if (log && tenth > logged_tenth) {
      logged_tenth = tenth;
      log("[search-index] " + std::to_string(progress.indexed) + " of " + std::to_string(*total) + " turns indexed");
    }
  }
  progress.done = true;
  if (report) report(progress);
  if (log) log("[search-index] search index complete: " + std::to_string(progress.indexed) + " turns");
  return true;
}

}  // namespace orv

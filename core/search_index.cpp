#include "core/search_index.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/db_file.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "core/store_file.hpp"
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

// The last two characters of each turn's indexed text, folded as LIKE folds (ASCII letters):
// the tokenizer's three-character pieces start at every character but these two, so together
// they find every place a one- or two-character query can stand.
std::string tails_select(const char* rowid, const std::string& text, const char* from = "") {
  return std::string("SELECT ") + rowid + ", CASE WHEN length(x) >= 2 THEN lower(substr(x, -2, 1)) END, " +
         "lower(substr(x, -1, 1)) FROM (SELECT " + (from[0] ? "rowid AS r, " : "") + text + " AS x" + from + ")";
}

std::string tails_insert(const char* row) {
  return std::string("INSERT OR REPLACE INTO turns_search_tails (turn, t1, t2) ") +
         tails_select((std::string(row) + ".rowid").c_str(), indexed_text(row)) + ";";
}

std::string insert_trigger() {
  return std::string("CREATE TRIGGER turns_search_insert AFTER INSERT ON turns WHEN new.rowid <= ") + kKept +
         " BEGIN INSERT INTO turns_search(rowid, text) VALUES (new.rowid, " + indexed_text("new") + "); " +
         tails_insert("new") + " END";
}

std::string delete_trigger() {
  return std::string("CREATE TRIGGER turns_search_delete AFTER DELETE ON turns WHEN old.rowid <= ") + kKept +
         " BEGIN INSERT INTO turns_search(turns_search, rowid, text) VALUES ('delete', old.rowid, " +
         indexed_text("old") + "); DELETE FROM turns_search_tails WHERE turn = old.rowid; END";
}

std::string update_trigger() {
  return std::string("CREATE TRIGGER turns_search_update AFTER UPDATE OF content_raw_json ON turns WHEN old.rowid <= ") +
         kKept + " BEGIN INSERT INTO turns_search(turns_search, rowid, text) VALUES ('delete', old.rowid, " +
         indexed_text("old") + "); INSERT INTO turns_search(rowid, text) VALUES (new.rowid, " + indexed_text("new") +
         "); DELETE FROM turns_search_tails WHERE turn = old.rowid; " + tails_insert("new") + " END";
}

constexpr const char* kIndexTable =
    "CREATE VIRTUAL TABLE turns_search USING fts5(text, content='', tokenize='trigram')";
constexpr const char* kTailsTable =
    "CREATE TABLE turns_search_tails (turn INTEGER PRIMARY KEY, t1 TEXT, t2 TEXT)";
constexpr const char* kTailsPairIndex = "CREATE INDEX turns_search_tails_pair ON turns_search_tails (t1, t2)";
constexpr const char* kTailsLastIndex = "CREATE INDEX turns_search_tails_last ON turns_search_tails (t2)";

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
      {"turns_search_tails", kTailsTable},
      {"turns_search_tails_pair", kTailsPairIndex},
      {"turns_search_tails_last", kTailsLastIndex},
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

// A sample of the turns up to `upto`, spread over the rowids, each looked up by the start of
// its own text.
bool sample_found(Db& db, std::int64_t upto) {
  auto st = db.prepare("SELECT rowid, " + indexed_text("turns") +
                       " FROM turns WHERE rowid >= ?1 AND rowid <= ?2 AND " + indexed_text("turns") +
                       " IS NOT NULL ORDER BY rowid LIMIT 1");
  auto top = one_int(db, "SELECT COALESCE(MAX(rowid), 0) FROM turns WHERE rowid <= " + std::to_string(upto));
  if (!st || !top || !st->bind(2, upto)) return false;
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

// The name an old index is moved to while it is dropped in pieces.
constexpr const char* kOldIndex = "turns_search_old";

bool table_exists(Db& db, const std::string& name) {
  auto n = one_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'");
  return n && *n > 0;
}

// The build gives way to the program's own connections: a batch ends once one of them has
// waited for the lock, and the next begins only when each of them has woken from its sleep and
// tried the lock again, so that each has had its go.
class GiveWay {
 public:
  bool someone_waited() const { return lock_waits() != seen_; }
  void let_them_pass() {
    // Waiters held up by a command's own long write stay asleep; after a second the build goes
    // on and waits for that write like any other connection.
    for (int round = 0; round < 1000 && lock_waiters_asleep() > 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::yield();
    seen_ = lock_waits();
  }
  void after_commit() {
    if (someone_waited()) let_them_pass();
  }

 private:
  std::uint64_t seen_ = lock_waits();
};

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

// Stores whose complete index this process has checked or built: only those serve searches.
std::mutex g_trusted_mutex;
std::set<std::string> g_trusted;

std::string store_key(Db& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return name ? name : "";
}

void set_trusted(Db& db, bool trusted) {
  std::lock_guard<std::mutex> lock(g_trusted_mutex);
  if (trusted) {
    g_trusted.insert(store_key(db));
  } else {
    g_trusted.erase(store_key(db));
  }
}

bool is_trusted(Db& db) {
  std::lock_guard<std::mutex> lock(g_trusted_mutex);
  return g_trusted.count(store_key(db)) > 0;
}

DbResult<std::int64_t> kept_upto(Db& db) { return one_int(db, "SELECT indexed_upto FROM turn_search_state WHERE id = 1"); }

// One entry and one tail per turn up to `upto`, none above it: counted range by range, each range
// in one read so the triggers' writes between ranges keep every range's counts equal.
bool counts_match(Db& db, std::int64_t upto, std::int64_t span, const std::function<void()>& between) {
  auto top = one_int(db, "SELECT MAX(COALESCE((SELECT MAX(rowid) FROM turns), 0), "
                         "COALESCE((SELECT MAX(id) FROM turns_search_docsize), 0), "
                         "COALESCE((SELECT MAX(turn) FROM turns_search_tails), 0))");
  auto low = one_int(db, "SELECT MIN(COALESCE((SELECT MIN(rowid) FROM turns), 0), "
                         "COALESCE((SELECT MIN(id) FROM turns_search_docsize), 0), "
                         "COALESCE((SELECT MIN(turn) FROM turns_search_tails), 0))");
  auto range = db.prepare(
      "SELECT (SELECT COUNT(*) FROM turns WHERE rowid BETWEEN ?1 AND ?2 AND rowid <= ?3), "
      "(SELECT COUNT(*) FROM turns_search_docsize WHERE id BETWEEN ?1 AND ?2), "
      "(SELECT COUNT(*) FROM turns_search_tails WHERE turn BETWEEN ?1 AND ?2)");
  if (!top || !low || !range) return false;
  GiveWay way;
  for (std::int64_t from = *low; from <= *top; from += span) {
    (void)sqlite3_reset(range->handle());
    const std::int64_t to = from > *top - span ? *top : from + span - 1;
    if (!range->bind_all(from, to, upto)) return false;
    auto row = range->first_row();
    auto turns = range->int64(0), entries = range->int64(1), tails = range->int64(2);
    if (!row || !turns || !entries || !tails || *entries != *turns || *tails != *turns) return false;
    (void)sqlite3_reset(range->handle());
    if (between) between();
    way.after_commit();
    // Turns may have been written above the top meanwhile: the triggers keep those too.
  }
  return true;
}

// What an index holds up to `upto` checks out: this version's table and triggers, one entry
// per turn up to the mark, and a sample of those turns found by their own text.
bool sound_upto(Db& db, std::int64_t upto, const SearchIndexBuild& build = {}) {
  if (!schema_is_ours(db)) return false;
  if (!counts_match(db, upto, std::max<std::int64_t>(build.count_span, 1), build.between_counts)) return false;
  return sample_found(db, upto);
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
  auto upto = kept_upto(db);
  return upto && *upto == kSearchIndexComplete && is_trusted(db);
}

bool search_index_sound(Db& db, const SearchIndexBuild& build) {
  auto upto = kept_upto(db);
  return upto && *upto == kSearchIndexComplete && sound_upto(db, *upto, build);
}

void trust_checked_search_index(Db& db) {
  auto upto = kept_upto(db);
  if (upto && *upto == kSearchIndexComplete && schema_is_ours(db)) set_trusted(db, true);
}

void drop_search_index_trust(Db& db) {
  set_trusted(db, false);
  // The triggers go too: SQLite opens the index for every write of a turn that could fire them.
  // A search reads through a read-only connection; this, the one write a reader leads to, is
  // made on a connection of its own to the same file.
  std::optional<Db> own;
  if (sqlite3_db_readonly(db.handle(), "main") == 1) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    auto opened = file && *file ? open_store(file) : DbResult<Db>(other_db_error("no file"));
    if (!opened) return;
    own.emplace(std::move(*opened));
    wait_in_background(*own);
  }
  Db& writer = own ? *own : db;
  (void)writer.exec("UPDATE turn_search_state SET indexed_upto = 0 WHERE id = 1");
  (void)writer.exec(kDropTriggers);
}

namespace {

// The pieces the index's tokenizer makes of a text, in order, folded as it stores them: asked of
// the tokenizer itself, so the pieces asked for are the pieces it stored, whatever its rules.
std::optional<std::vector<std::string>> tokenizer_pieces(Db& db, std::string_view text) {
  fts5_api* api = nullptr;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(st);
    sqlite3_finalize(st);
  }
  if (!api || api->iVersion < 2) return std::nullopt;
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &user, &tokenizer) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* made = nullptr;
  if (tokenizer.xCreate(user, nullptr, 0, &made) != SQLITE_OK) return std::nullopt;
  std::vector<std::string> pieces;
  auto keep = [](void* ctx, int, const char* token, int bytes, int, int) -> int {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<std::size_t>(bytes));
    return SQLITE_OK;
  };
  int rc = tokenizer.xTokenize(made, &pieces, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), keep);
  tokenizer.xDelete(made);
  if (rc != SQLITE_OK) return std::nullopt;
  return pieces;
}

// The query's characters as the index's tokenizer folds them.
std::optional<std::string> tokenizer_fold(Db& db, std::string_view chars) {
  // Padded so that the first piece begins with the query's first character.
  auto pieces = tokenizer_pieces(db, std::string(chars) + "\x01\x01");
  if (!pieces || pieces->empty()) return std::nullopt;
  return leading_chars(pieces->front(), utf8_char_count(chars));
}

}  // namespace

std::optional<std::vector<SearchIndexCandidates>> search_index_candidate_pages(Db& db, std::string_view query) {
  // Each stream's texts are ?1..?n; below them ?n+1, the bound, and ?n+2, the limit.
  auto page_of = [](std::string sql, const char* rowid, std::vector<std::string> params) {
    const std::size_t n = params.size();
    sql += std::string(" AND ") + rowid + " < ?" + std::to_string(n + 1) + " AND " + rowid + " >= ?" +
           std::to_string(n + 3) + " ORDER BY " + rowid + " DESC LIMIT ?" + std::to_string(n + 2);
    return SearchIndexCandidates{std::move(sql), std::move(params)};
  };
  const std::size_t chars = utf8_char_count(query);
  if (chars >= kSearchIndexMinChars) {
    return std::vector{page_of("SELECT rowid FROM turns_search WHERE turns_search MATCH ?1", "rowid",
                               {search_index_phrase(query)})};
  }
  if (chars == 0) return std::nullopt;
  // The pieces that begin with the query: every place it stands but the last two characters.
  if (!db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.turns_search_pieces USING fts5vocab(main, 'turns_search', "
               "'row')")) {
    return std::nullopt;
  }
  auto folded = tokenizer_fold(db, query);
  if (!folded) return std::nullopt;
  // Above every piece that begins with the query: the largest code point after it, twice.
  const std::string top = *folded + "\xf4\x8f\xbf\xbf\xf4\x8f\xbf\xbf";
  auto pieces = db.prepare("SELECT term FROM temp.turns_search_pieces WHERE term >= ?1 AND term <= ?2");
  if (!pieces || !pieces->bind_all(*folded, top)) return std::nullopt;
  // One query asks for any of them, each as a literal phrase, so the index walks them newest
  // first together.
  std::string any;
  auto listed = each_row(*pieces, [&](const Stmt& row) -> DbResult<bool> {
    auto term = row.text(0);
    if (!term) return term.error();
    any += (any.empty() ? "" : " OR ") + search_index_phrase(*term);
    return true;
  });
  if (!listed) return std::nullopt;
  std::vector<SearchIndexCandidates> streams;
  if (!any.empty()) streams.push_back(page_of("SELECT rowid FROM turns_search WHERE turns_search MATCH ?1", "rowid", {any}));
  std::size_t at = 0;
  (void)decode_utf8_at(query, at);
  std::string c1(query.substr(0, at));
  const char* tails = "SELECT turn FROM turns_search_tails WHERE ";
  if (chars == 2) {
    streams.push_back(page_of(std::string(tails) + "t1 = lower(?1) AND t2 = lower(?2)", "turn",
                              {c1, std::string(query.substr(at))}));
  } else {
    streams.push_back(page_of(std::string(tails) + "t1 = lower(?1)", "turn", {c1}));
    streams.push_back(page_of(std::string(tails) + "t2 = lower(?1)", "turn", {c1}));
  }
  return streams;
}

std::optional<SearchIndexSieve> search_index_sieve(Db& db, std::string_view query) {
  if (utf8_char_count(query) <= kSearchIndexMinChars) return std::nullopt;
  auto pieces = tokenizer_pieces(db, query);
  if (!pieces || pieces->size() < 2) return std::nullopt;
  // Each piece once, in the query's order.
  std::vector<std::string> distinct;
  for (auto& piece : *pieces) {
    if (std::find(distinct.begin(), distinct.end(), piece) == distinct.end()) distinct.push_back(std::move(piece));
  }
  if (distinct.size() < 2) return std::nullopt;
  auto top = one_int(db, "SELECT COALESCE(MAX(rowid), 0) FROM turns");
  if (!top) return std::nullopt;
  // Each piece's share is read from its newest entries (a count over a range of rowids costs the
  // index several times more); a long query has only some of its pieces asked, spread over it.
  constexpr std::int64_t kProbed = 64;
  constexpr std::size_t kMostProbes = 12;
  auto newest = db.prepare("SELECT rowid FROM turns_search WHERE turns_search MATCH ?1 ORDER BY rowid DESC LIMIT ?2");
  if (!newest) return std::nullopt;
  const std::size_t n = distinct.size();
  const std::size_t probes = std::min(n, kMostProbes);
  std::optional<SearchIndexSieve> best;
  for (std::size_t k = 0; k < probes; ++k) {
    const std::string phrase = search_index_phrase(distinct[probes == n ? k : k * (n - 1) / (probes - 1)]);
    (void)sqlite3_reset(newest->handle());
    if (!newest->bind_all(phrase, kProbed)) return std::nullopt;
    std::int64_t held = 0, lowest = *top;
    auto counted = each_row(*newest, [&](const Stmt& row) -> DbResult<bool> {
      auto rowid = row.int64(0);
      if (!rowid) return rowid.error();
      ++held;
      lowest = *rowid;
      return true;
    });
    if (!counted) return std::nullopt;
    // Fewer than asked: every turn that holds it has been counted.
    const std::int64_t span = held < kProbed ? *top : *top - lowest + 1;
    const double share = static_cast<double>(held) / static_cast<double>(std::max<std::int64_t>(span, 1));
    if (!best || share < best->share) {
      const std::string& piece = distinct[probes == n ? k : k * (n - 1) / (probes - 1)];
      best = SearchIndexSieve{{"SELECT rowid FROM turns_search WHERE turns_search MATCH ?1", {phrase}}, share, piece};
    }
    // A piece in so few turns is as good a sieve as any.
    if (held < kProbed) break;
  }
  return best;
}

namespace {

std::string ascii_lower_text(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return out;
}

// Whether the index rightly names a turn of this indexed text for the query, by its own rule.
std::optional<bool> names_rightly(Db& db, std::string_view text, std::string_view query) {
  auto pieces = tokenizer_pieces(db, text);
  if (!pieces) return std::nullopt;
  const std::size_t chars = utf8_char_count(query);
  if (chars >= kSearchIndexMinChars) {
    // A phrase: the query's pieces at consecutive places of the text's.
    auto wanted = tokenizer_pieces(db, query);
    if (!wanted || wanted->empty()) return std::nullopt;
    auto at = std::search(pieces->begin(), pieces->end(), wanted->begin(), wanted->end());
    return at != pieces->end();
  }
  // Shorter: a piece that begins with it, or the text's last characters as the tails hold them.
  auto folded = tokenizer_fold(db, query);
  if (!folded) return std::nullopt;
  for (const auto& piece : *pieces) {
    if (piece.rfind(*folded, 0) == 0) return true;
  }
  std::vector<std::string> last;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t from = i;
    (void)decode_utf8_at(text, i);
    last.push_back(ascii_lower_text(text.substr(from, i - from)));
    if (last.size() > 2) last.erase(last.begin());
  }
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t from = i;
    (void)decode_utf8_at(query, i);
    asked.push_back(ascii_lower_text(query.substr(from, i - from)));
  }
  if (asked.size() == 2) return last.size() == 2 && last == asked;
  return std::find(last.begin(), last.end(), asked.front()) != last.end();
}

}  // namespace

std::optional<bool> search_index_names_rightly(Db& db, const std::vector<std::int64_t>& turns, std::string_view holds) {
  if (turns.empty()) return true;
  std::string ids = "[";
  for (std::size_t i = 0; i < turns.size(); ++i) ids += (i ? "," : "") + std::to_string(turns[i]);
  ids += "]";
  const bool ascii = std::all_of(holds.begin(), holds.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII text that holds it where SQL's lower folds it is named rightly without the tokenizer.
  auto st = db.prepare("SELECT x, instr(lower(x), ?2) FROM (SELECT " + indexed_text("turns") +
                       " AS x FROM turns WHERE rowid IN (SELECT value FROM json_each(?1)))");
  if (!st || !st->bind_all(ids, ascii_lower_text(holds))) return std::nullopt;
  bool right = true, known = true;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    if (row.column_type(0) == SQLITE_NULL) {
      right = false;  // the index holds nothing for a turn without text
      return false;
    }
    if (ascii && sqlite3_column_int64(row.handle(), 1) > 0) return true;
    const unsigned char* raw = sqlite3_column_text(row.handle(), 0);
    const std::string_view text(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), 0)));
    auto named = names_rightly(db, text, holds);
    if (!named) known = false;
    right = named && *named;
    return right;
  });
  if (!read || !known) return std::nullopt;
  return right;
}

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

namespace {

// The store's own tables all pass, and the index has tables to take out.
bool damage_is_the_index_alone(Db& db) {
  auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!names) return false;
  auto listed = collect_rows<std::string>(*names, [](const Stmt& row) { return row.text(0); });
  if (!listed) return false;
  bool has_index = false;
  for (const auto& table : *listed) {
    if (table.rfind("turns_search", 0) == 0) {
      has_index = true;
      continue;
    }
    auto st = db.prepare("PRAGMA quick_check(\"" + table + "\")");
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    auto answer = st->text(0);
    if (!answer || *answer != "ok") return false;
  }
  // Only a store with every table of this version can lose nothing here: a table whose own
  // schema row is gone would look like the index's unlinked pages.
  return has_index && schema_is_current(db);
}

// The edit's rollback journal holds the few schema pages it changes.
constexpr std::uint64_t kRoomForTheEdit = 1u << 20;

}  // namespace

IndexRepair drop_damaged_search_index(const std::filesystem::path& db_path, std::uint64_t free_bytes) {
  {
    auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db || !damage_is_the_index_alone(*db)) return IndexRepair::NotTheIndex;
    // Checked before anything changes: an edit cut off by a full disk is no repair.
    if (free_bytes < kRoomForTheEdit) return IndexRepair::NoRoom;
    // Its schema rows go by hand (the damaged tables may not be readable to drop).
    if (auto r = db->exec("PRAGMA writable_schema = ON; "
                          "DELETE FROM sqlite_master WHERE name LIKE 'turns\\_search%' ESCAPE '\\'; "
                          "PRAGMA writable_schema = OFF");
        !r) {
      return IndexRepair::NotTheIndex;
    }
  }
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return IndexRepair::NotTheIndex;
  if (table_exists(*db, "turn_search_state")) {
    if (!db->exec("UPDATE turn_search_state SET indexed_upto = 0 WHERE id = 1")) return IndexRepair::NotTheIndex;
  }
  // A vacuum writes a copy of the store and a journal as large: without room for both the
  // pages the index held stay unlinked, and a vacuum that fails anyway leaves them so too.
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(db_path, ec);
  if (!ec && free_bytes >= 2 * size + kRoomForTheEdit) (void)db->exec("VACUUM");
  return holds_only_unlinked_pages(*db) ? IndexRepair::Repaired : IndexRepair::NotTheIndex;
}

}  // namespace orv

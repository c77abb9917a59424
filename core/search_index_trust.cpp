#include "core/search_index_trust.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/db_file.hpp"
#include "core/search_index_give_way.hpp"
#include "core/search_index_schema.hpp"

namespace orv {

using namespace search_index_parts;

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

// Stores whose complete index this process has checked or built: only those serve searches.
std::mutex g_trusted_mutex;
std::set<std::string> g_trusted;

std::string store_key(Db& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return name ? name : "";
}

bool is_trusted(Db& db) {
  std::lock_guard<std::mutex> lock(g_trusted_mutex);
  return g_trusted.count(store_key(db)) > 0;
}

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

}  // namespace

namespace search_index_parts {

DbResult<std::int64_t> kept_upto(Db& db) { return one_int(db, "SELECT indexed_upto FROM turn_search_state WHERE id = 1"); }

void set_trusted(Db& db, bool trusted) {
  std::lock_guard<std::mutex> lock(g_trusted_mutex);
  if (trusted) {
    g_trusted.insert(store_key(db));
  } else {
    g_trusted.erase(store_key(db));
  }
}

// What an index holds up to `upto` checks out: this version's table and triggers, one entry
// per turn up to the mark, and a sample of those turns found by their own text.
bool sound_upto(Db& db, std::int64_t upto, const SearchIndexBuild& build) {
  if (!schema_is_ours(db)) return false;
  if (!counts_match(db, upto, std::max<std::int64_t>(build.count_span, 1), build.between_counts)) return false;
  return sample_found(db, upto);
}

}  // namespace search_index_parts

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

}  // namespace orv

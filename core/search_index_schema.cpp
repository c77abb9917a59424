#include "core/search_index_schema.hpp"

#include <optional>
#include <utility>

#include "core/search_index.hpp"
#include "core/text.hpp"

namespace orv {

namespace search_index_parts {

// The text the index holds for a turn: what the search reads, `$.text`; the raw value when it
// is not JSON, so that such a turn still reaches the matching rule (and its error) when its
// bytes hold the query.
std::string indexed_text(const char* row) {
  std::string r = std::string(row) + ".content_raw_json";
  return "CASE WHEN json_valid(" + r + ") THEN json_extract(" + r + ", '$.text') ELSE " + r + " END";
}

// The last two characters of each turn's indexed text, folded as LIKE folds (ASCII letters):
// the tokenizer's three-character pieces start at every character but these two, so together
// they find every place a one- or two-character query can stand.
std::string tails_select(const char* rowid, const std::string& text, const char* from) {
  return std::string("SELECT ") + rowid + ", CASE WHEN length(x) >= 2 THEN lower(substr(x, -2, 1)) END, " +
         "lower(substr(x, -1, 1)) FROM (SELECT " + (from[0] ? "rowid AS r, " : "") + text + " AS x" + from + ")";
}

namespace {

constexpr const char* kKept = "(SELECT indexed_upto FROM turn_search_state WHERE id = 1)";

std::string tails_insert(const char* row) {
  return std::string("INSERT OR REPLACE INTO turns_search_tails (turn, t1, t2) ") +
         tails_select((std::string(row) + ".rowid").c_str(), indexed_text(row)) + ";";
}

}  // namespace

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

DbResult<std::int64_t> one_int(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto r = st->first_row(); !r) return r.error();
  return st->int64(0);
}

namespace {

std::optional<std::string> schema_sql(Db& db, const char* name) {
  auto st = db.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  if (!st || !st->bind(1, name)) return std::nullopt;
  if (auto r = st->step(); !r || !*r) return std::nullopt;
  auto sql = st->text(0);
  if (!sql) return std::nullopt;
  return *sql;
}

}  // namespace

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

bool table_exists(Db& db, const std::string& name) {
  auto n = one_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'");
  return n && *n > 0;
}

std::string leading_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < text.size(); ++n) (void)decode_utf8_at(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace search_index_parts

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)decode_utf8_at(text, i);
  return n;
}

}  // namespace orv

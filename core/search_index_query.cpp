// The index's query side: the statements that page through a query's candidates, the sieve of
// a long query's rarest piece, and whether the index rightly named a candidate by its own rule.
#include "core/search_index.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "core/rows.hpp"
#include "core/search_index_schema.hpp"
#include "core/text.hpp"

namespace orv {

using namespace search_index_parts;

std::string search_index_phrase(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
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

// The index's pieces that begin with a folded text of one or two characters, as one query of
// literal phrases joined by OR ("" when none). Listing them reads every such piece's whole list
// of turns (tens of milliseconds at a million turns), so the list is kept for the store and the
// text while the index's structure record is the one read before it was made: every write to the
// index rewrites that record, and a list made after it holds at least the pieces it knew.
std::optional<std::string> pieces_beginning_with(Db& db, const std::string& folded) {
  auto structure = db.prepare("SELECT block FROM turns_search_data WHERE id = 10");
  if (!structure || !structure->first_row()) return std::nullopt;
  if (structure->column_type(0) != SQLITE_BLOB) return std::nullopt;
  const std::string mark(static_cast<const char*>(sqlite3_column_blob(structure->handle(), 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(structure->handle(), 0)));
  structure = Stmt();
  const std::string key = std::string(sqlite3_db_filename(db.handle(), "main")) + '\n' + folded;
  static std::mutex kept_lock;
  static std::map<std::string, std::pair<std::string, std::string>> kept;
  {
    std::lock_guard<std::mutex> hold(kept_lock);
    if (auto it = kept.find(key); it != kept.end() && it->second.first == mark) return it->second.second;
  }
  // Above every piece that begins with the text: the largest code point after it, twice.
  const std::string top = folded + "\xf4\x8f\xbf\xbf\xf4\x8f\xbf\xbf";
  auto pieces = db.prepare("SELECT term FROM temp.turns_search_pieces WHERE term >= ?1 AND term <= ?2");
  if (!pieces || !pieces->bind_all(folded, top)) return std::nullopt;
  std::string any;
  auto listed = each_row(*pieces, [&](const Stmt& row) -> DbResult<bool> {
    auto term = row.text(0);
    if (!term) return term.error();
    any += (any.empty() ? "" : " OR ") + search_index_phrase(*term);
    return true;
  });
  if (!listed) return std::nullopt;
  std::lock_guard<std::mutex> hold(kept_lock);
  if (kept.size() >= 256) kept.clear();
  kept[key] = {mark, any};
  return any;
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
  // One query asks for any of them, each as a literal phrase, so the index walks them newest
  // first together.
  auto any = pieces_beginning_with(db, *folded);
  if (!any) return std::nullopt;
  std::vector<SearchIndexCandidates> streams;
  if (!any->empty()) streams.push_back(page_of("SELECT rowid FROM turns_search WHERE turns_search MATCH ?1", "rowid", {*any}));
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

// Whether a text of three characters or more is its own fold: the tokenizer's pieces of it are
// its own three-character stretches.
bool own_fold(Db& db, std::string_view text) {
  if (utf8_char_count(text) < kSearchIndexMinChars) return false;
  auto pieces = tokenizer_pieces(db, text);
  if (!pieces) return false;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    (void)decode_utf8_at(text, i);
  }
  starts.push_back(text.size());
  if (pieces->size() + kSearchIndexMinChars != starts.size()) return false;
  for (std::size_t k = 0; k < pieces->size(); ++k) {
    if ((*pieces)[k] != text.substr(starts[k], starts[k + kSearchIndexMinChars] - starts[k])) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> search_index_names_rightly(Db& db, const std::vector<std::int64_t>& turns, std::string_view holds) {
  if (turns.empty()) return true;
  std::string ids = "[";
  for (std::size_t i = 0; i < turns.size(); ++i) ids += (i ? "," : "") + std::to_string(turns[i]);
  ids += "]";
  const bool ascii = std::all_of(holds.begin(), holds.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A text that holds it where SQL's lower folds it (ASCII letters) is named rightly without the
  // tokenizer: so is one that holds a longer text the tokenizer leaves as it is (a lower-case
  // piece of accented words, as a sieve's piece is), since it folds each character alone.
  const bool unfolded = !ascii && own_fold(db, holds);
  auto st = db.prepare("SELECT x, instr(lower(x), ?2) FROM (SELECT " + indexed_text("turns") +
                       " AS x FROM turns WHERE rowid IN (SELECT value FROM json_each(?1)))");
  if (!st || !st->bind_all(ids, ascii_lower_text(holds))) return std::nullopt;
  bool right = true, known = true;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    if (row.column_type(0) == SQLITE_NULL) {
      right = false;  // the index holds nothing for a turn without text
      return false;
    }
    if ((ascii || unfolded) && sqlite3_column_int64(row.handle(), 1) > 0) return true;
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

}  // namespace orv

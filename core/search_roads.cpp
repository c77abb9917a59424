/*
 * Holds what the index's roads are built from: the walk's two statements and their row readers,
 * the estimate of threads left, the process-wide counts, and the pager over the index's
 * candidates. The pager prepares one statement per stream of the query; each page merges what the
 * streams give and lowers the one bound they share, so a road reads no further than it asks. The
 * counts are relaxed atomics: they order nothing else.
 */
#include "core/search_roads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "core/rows.hpp"
#include "core/search_index.hpp"

namespace orv {

const char* const kThreadsNewestFirst =
    "SELECT id, title, last_updated, title LIKE ?1 ESCAPE '\\' FROM threads "
    "WHERE service = ?2 AND COALESCE(user_hidden, 0) = 0 ORDER BY last_updated DESC, id DESC";
// `instr` counts from 1: a match at 37 cuts from character 5, keeping 32 characters before it. A
// match at 36 or earlier, or none (0), takes the text's start.
const char* const kTurnSnippet =
    "SELECT CASE WHEN instr(lower(m.txt), ?1) > 36 THEN '…' || substr(m.txt, instr(lower(m.txt), ?1) - 32, 180) "
    "ELSE substr(m.txt, 1, 180) END FROM (SELECT turn_text(content_raw_json) AS txt FROM turns "
    "WHERE rowid = ?2) m";

DbResult<bool> walked_thread(const Stmt& row, ThreadSearchHit& hit) {
  Columns c(row);
  hit.thread_id = c.text(0);
  hit.title = c.text(1);
  hit.last_updated = c.int64(2);
  return c.done(c.int64(3) != 0);
}

// One statement serves many hits, so it is reset first: SQLite refuses to bind a statement that is
// still mid-run.
DbStatus add_snippet(Stmt& snippet, const std::string& key, std::int64_t turn, ThreadSearchHit& hit) {
  (void)sqlite3_reset(snippet.handle());
  if (auto b = snippet.bind_all(key, turn); !b) return b.error();
  if (auto r = snippet.step(); !r) return r.error();
  auto text = snippet.opt_text(0);
  if (!text) return text.error();
  if (*text) hit.snippet = std::move(**text);
  return db_ok();
}

DbResult<std::vector<std::int64_t>> ids_of(Stmt& st) {
  return collect_rows<std::int64_t>(st, [](const Stmt& row) { return row.int64(0); });
}

std::string json_ids(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// With 9 walked and 4 found: 36 * 10 / 5 = 72. The added ones keep the share finite before the
// first find. `found` must not pass kSearchLimit, or the unsigned subtraction wraps.
double threads_left_to_walk(std::size_t walked, std::size_t found) {
  return static_cast<double>(kSearchLimit - found) * static_cast<double>(walked + 1) / static_cast<double>(found + 1);
}

namespace {
std::atomic<std::uint64_t> g_index_rows_read{0};
std::atomic<std::uint64_t> g_index_rows_mapped{0};
}  // namespace

void count_index_rows_mapped(std::uint64_t rows) { g_index_rows_mapped.fetch_add(rows, std::memory_order_relaxed); }

std::uint64_t search_index_rows_mapped() { return g_index_rows_mapped.load(std::memory_order_relaxed); }

void count_index_rows_read(std::uint64_t rows) { g_index_rows_read.fetch_add(rows, std::memory_order_relaxed); }

std::uint64_t search_index_rows_read() { return g_index_rows_read.load(std::memory_order_relaxed); }

std::optional<CandidatePages> CandidatePages::open(Db& db, const Query& q) {
  if (!q.streams) q.streams = search_index_candidate_pages(db, q.trimmed);
  if (!q.streams) return std::nullopt;
  CandidatePages pages;
  for (const auto& s : *q.streams) {
    auto st = db.prepare(s.sql);
    if (!st) return std::nullopt;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      if (!st->bind(static_cast<int>(i) + 1, s.params[i])) return std::nullopt;
    }
    // The count of texts is kept because `next` binds its three numbers right after them.
    pages.streams_.push_back({std::move(*st), static_cast<int>(s.params.size())});
  }
  return pages;
}

// Each stream is asked for a full `limit`, since one alone may hold the whole page. With limit 3,
// streams giving 9 7 4 and 9 8 2 merge to 9 8 7, and the bound becomes 7; 4 and 2 come again on
// the next page. `limit` must be at least 1, as the bound is taken from the last row.
std::optional<std::vector<std::int64_t>> CandidatePages::next(std::int64_t limit) {
  std::vector<std::int64_t> merged;
  for (auto& [st, texts] : streams_) {
    (void)sqlite3_reset(st.handle());
    if (!st.bind(texts + 1, bound_) || !st.bind(texts + 2, limit) || !st.bind(texts + 3, floor_)) return std::nullopt;
    auto ids = ids_of(st);
    if (!ids) return std::nullopt;
    merged.insert(merged.end(), ids->begin(), ids->end());
  }
  std::sort(merged.begin(), merged.end(), std::greater<>());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  if (static_cast<std::int64_t>(merged.size()) > limit) merged.resize(static_cast<std::size_t>(limit));
  // A short page ends the paging without moving the bound. An exactly full page leaves `done_`
  // unset, even if nothing follows.
  if (static_cast<std::int64_t>(merged.size()) < limit) {
    done_ = true;
  } else {
    bound_ = merged.back();
  }
  read_ += merged.size();
  return merged;
}

std::optional<std::vector<std::int64_t>> CandidatePages::rest() {
  std::vector<std::int64_t> all;
  while (!done_) {
    auto rows = next(std::numeric_limits<std::int32_t>::max());
    if (!rows) return std::nullopt;
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

}  // namespace orv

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
const char* const kTurnSnippet =
    "SELECT CASE WHEN instr(lower(m.txt), ?1) > 36 THEN '…' || substr(m.txt, instr(lower(m.txt), ?1) - 32, 180) "
    "ELSE substr(m.txt, 1, 180) END FROM (SELECT json_extract(content_raw_json, '$.text') AS txt FROM turns "
    "WHERE rowid = ?2) m";

DbResult<bool> walked_thread(const Stmt& row, ThreadSearchHit& hit) {
  Columns c(row);
  hit.thread_id = c.text(0);
  hit.title = c.text(1);
  hit.last_updated = c.int64(2);
  return c.done(c.int64(3) != 0);
}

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
    pages.streams_.push_back({std::move(*st), static_cast<int>(s.params.size())});
  }
  auto ends = db.prepare("SELECT COALESCE(MAX(rowid), 0), COALESCE(MIN(rowid), 0) FROM turns");
  if (!ends || !ends->first_row()) return std::nullopt;
  pages.top_ = sqlite3_column_int64(ends->handle(), 0);
  pages.bottom_ = sqlite3_column_int64(ends->handle(), 1);
  return pages;
}

// The index walks a phrase's lists backwards only by loading each whole (some 20 ms a page at a
// million turns, however few it answers), forwards from a rowid in a few: so the pages are read
// as windows of rowids forwards, newest window first, each sized by the density seen so far,
// and what a window gives beyond the page asked for is kept for the next.
bool CandidatePages::read_window(std::int64_t wanted) {
  std::int64_t span = 0;
  if (wanted >= std::numeric_limits<std::int32_t>::max() || scanned_ == std::numeric_limits<std::int64_t>::max()) {
    span = wanted >= std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (span == 0) {
    // Rowids for `wanted` more at the density seen (a quarter more), else four times the last window.
    const double density = seen_ > 0 && spanned_ > 0 ? static_cast<double>(seen_) / static_cast<double>(spanned_) : 0;
    span = density > 0 ? static_cast<std::int64_t>(static_cast<double>(wanted) * 1.25 / density) + 1 : window_ * 4;
    span = std::clamp<std::int64_t>(span, std::max<std::int64_t>(wanted, 64), std::int64_t{1} << 40);
  }
  // The first window reaches up past every rowid: a turn written since the top was read.
  const std::int64_t upper = scanned_;
  const std::int64_t from = scanned_ == std::numeric_limits<std::int64_t>::max() ? top_ + 1 : scanned_;
  // The last window reaches down past every rowid too.
  const std::int64_t lower = static_cast<__int128>(from) - span <= std::max(floor_, bottom_) ? floor_ : from - span;
  std::vector<std::int64_t> got;
  for (auto& [st, texts] : streams_) {
    (void)sqlite3_reset(st.handle());
    if (!st.bind(texts + 1, upper) || !st.bind(texts + 2, std::int64_t{-1}) || !st.bind(texts + 3, lower)) return false;
    auto ids = ids_of(st);
    if (!ids) return false;
    got.insert(got.end(), ids->begin(), ids->end());
  }
  read_ += got.size();
  seen_ += static_cast<std::int64_t>(got.size());
  spanned_ = static_cast<std::int64_t>(std::min<__int128>(static_cast<__int128>(spanned_) + from - lower, std::int64_t{1} << 62));
  window_ = std::max<std::int64_t>(span == std::numeric_limits<std::int64_t>::max() ? 0 : span, 64);
  scanned_ = lower;
  kept_.insert(kept_.end(), got.begin(), got.end());
  std::sort(kept_.begin(), kept_.end(), std::greater<>());
  kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
  return true;
}

std::optional<std::vector<std::int64_t>> CandidatePages::next(std::int64_t limit) {
  if (scanned_ > bound_) scanned_ = bound_;
  while (static_cast<std::int64_t>(kept_.size()) < limit && scanned_ > floor_) {
    if (!read_window(limit - static_cast<std::int64_t>(kept_.size()))) return std::nullopt;
  }
  std::vector<std::int64_t> page;
  if (limit <= 0) return page;
  const std::size_t n = std::min(kept_.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  page.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
  if (static_cast<std::int64_t>(page.size()) < limit) {
    done_ = true;
  } else {
    bound_ = page.back();
  }
  return page;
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

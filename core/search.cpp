#include "core/search.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/local_store.hpp"
#include "core/rows.hpp"
#include "core/search_index.hpp"
#include "core/text.hpp"

namespace orv {

const char* const kSearchThreadsSql = R"sql(
SELECT t.id, t.title, t.last_updated,
  (SELECT COUNT(*) FROM turns u
    WHERE u.thread_id = t.id AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\'),
  (SELECT CASE WHEN instr(lower(m.txt), ?3) > 36
               THEN '…' || substr(m.txt, instr(lower(m.txt), ?3) - 32, 180)
               ELSE substr(m.txt, 1, 180) END
     FROM (SELECT json_extract(u.content_raw_json, '$.text') AS txt FROM turns u
            WHERE u.thread_id = t.id AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\'
            ORDER BY u.created_at DESC, u.id DESC LIMIT 1) m)
FROM threads t
WHERE t.service = ?2 AND COALESCE(t.user_hidden, 0) = 0
  AND (t.title LIKE ?1 ESCAPE '\'
       OR EXISTS (SELECT 1 FROM turns u
                   WHERE u.thread_id = t.id
                     AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\'))
ORDER BY t.last_updated DESC, t.id DESC
LIMIT 40
)sql";

// The same answer from the index's candidates (?4, a JSON array of turn rowids): threads are
// walked newest first as the scan walks them, but only a thread holding candidates has its turns
// read, and of those only the candidates; the matching rule decides on them as in the scan.
const char* const kIndexedSearchSql = R"sql(
WITH c(turn) AS MATERIALIZED (SELECT value FROM json_each(?4)),
ct(thread_id) AS MATERIALIZED (SELECT DISTINCT u.thread_id FROM c JOIN turns u ON u.rowid = c.turn)
SELECT t.id, t.title, t.last_updated,
  (SELECT COUNT(*) FROM turns u
    WHERE u.thread_id = t.id AND u.rowid IN c
      AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\'),
  (SELECT CASE WHEN instr(lower(m.txt), ?3) > 36
               THEN '…' || substr(m.txt, instr(lower(m.txt), ?3) - 32, 180)
               ELSE substr(m.txt, 1, 180) END
     FROM (SELECT json_extract(u.content_raw_json, '$.text') AS txt FROM turns u
            WHERE u.thread_id = t.id AND u.rowid IN c
              AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\'
            ORDER BY u.created_at DESC, u.id DESC LIMIT 1) m)
FROM threads t
WHERE t.service = ?2 AND COALESCE(t.user_hidden, 0) = 0
  AND (t.title LIKE ?1 ESCAPE '\'
       OR (t.id IN ct
           AND EXISTS (SELECT 1 FROM turns u
                        WHERE u.thread_id = t.id AND u.rowid IN c
                          AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\')))
ORDER BY t.last_updated DESC, t.id DESC
LIMIT 40
)sql";

namespace {

// The C.UTF-8 locale carries the Unicode simple case mappings regardless of the user's locale.
locale_t unicode_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_cased_letter(char32_t c, locale_t loc) {
  return loc && iswalpha_l(static_cast<wint_t>(c), loc) &&
         (towlower_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c) ||
          towupper_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  locale_t loc = unicode_ctype();
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) cps.push_back(decode_utf8_at(text, i));
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    char32_t c = cps[k];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // The two mappings beyond the simple ones: dotted capital I, and sigma at a word's end.
    if (c == 0x130) {
      out.append("i\xcc\x87");
      continue;
    }
    if (c == 0x3a3) {
      bool after_letter = k > 0 && is_cased_letter(cps[k - 1], loc);
      bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1], loc);
      append_utf8(out, after_letter && !before_letter ? 0x3c2 : 0x3c3);
      continue;
    }
    append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
  }
  return out;
}

namespace {

DbResult<ThreadSearchHit> hit_from_row(const Stmt& row) {
  ThreadSearchHit h;
  auto id = row.text(0);
  if (!id) return id.error();
  auto title = row.text(1);
  if (!title) return title.error();
  auto last = row.int64(2);
  if (!last) return last.error();
  h.thread_id = std::move(*id);
  h.title = std::move(*title);
  h.last_updated = *last;
  auto count = row.int64(3);
  h.match_count = count ? *count : 0;
  auto snippet = row.opt_text(4);
  h.snippet = snippet && *snippet ? std::move(**snippet) : std::string();
  return h;
}

struct Query {
  std::string trimmed;
  std::string pattern;
  std::string key;
};

std::optional<Query> read_query(const std::string& query) {
  std::string trimmed = trim_unicode(query);
  if (trimmed.size() < 2) return std::nullopt;
  Query q{trimmed, like_contains_pattern(trimmed), unicode_lower(trimmed)};
  return q;
}

// The pattern, the service, the position key and the candidates are bound, never spliced in.
// `rows`, when given, counts the rows as they come.
Result<std::vector<ThreadSearchHit>> run_search(Db& db, const char* sql, const Query& q, const std::string& service,
                                                const std::string* candidates, int* rows = nullptr) {
  auto st = db.prepare(sql);
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(q.pattern, service, q.key); !b) return db_fail(b.error());
  if (candidates) {
    if (auto b = st->bind(4, *candidates); !b) return db_fail(b.error());
  }
  return to_result(collect_rows<ThreadSearchHit>(*st, [rows](const Stmt& row) {
    if (rows) ++*rows;
    return hit_from_row(row);
  }));
}

bool index_can_serve(Db& db, const Query& q) { return !q.trimmed.empty() && search_index_ready(db); }

// Watches every statement of one search on its connection (a progress handler is the one
// place SQLite lets a running statement be stopped from its own thread):
// - a caller's stop: the search ends at once, whatever road it is on;
// - the scan's budget, while armed: once the scan has taken that many steps short of
//   kSearchScanNearlyDone threads, it is stopped so that the index answers;
// - a command waiting for the lock: the search lets go of its read lock, the command goes
//   first, and the search begins again (at most kMaxYields times, then it goes on regardless).
class Watch {
 public:
  Watch(Db& db, const SearchControl* control) : db_(db), control_(control) {
    sqlite3_progress_handler(db_.handle(), kPeriod, &Watch::tick, this);
  }
  ~Watch() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void begin() {
    seen_waits_ = lock_waits();
    yielded_ = false;
  }
  void arm(std::int64_t budget) {
    hits = 0;
    calls_left_ = std::max<std::int64_t>(budget / kPeriod, 1);
    armed_ = true;
    budget_spent_ = false;
  }
  void disarm() { armed_ = false; }
  bool budget_spent() const { return budget_spent_; }
  bool stopped() const { return stopped_; }
  bool yielded() const { return yielded_; }
  int hits = 0;  // the scan's rows so far

 private:
  static constexpr int kPeriod = 100;
  static constexpr int kMaxYields = 20;
  static int tick(void* self) {
    auto* w = static_cast<Watch*>(self);
    if (w->control_ && w->control_->stopped && w->control_->stopped()) {
      w->stopped_ = true;
      return 1;
    }
    if (w->yields_ < kMaxYields && lock_waits() != w->seen_waits_) {
      ++w->yields_;
      w->yielded_ = true;
      return 1;
    }
    if (!w->armed_ || --w->calls_left_ > 0) return 0;
    w->armed_ = false;
    if (w->hits >= kSearchScanNearlyDone) return 0;
    w->budget_spent_ = true;
    return 1;
  }
  Db& db_;
  const SearchControl* control_;
  std::int64_t calls_left_ = 0;
  bool armed_ = false;
  bool budget_spent_ = false;
  bool stopped_ = false;
  bool yielded_ = false;
  int yields_ = 0;
  std::uint64_t seen_waits_ = 0;
};

// Every candidate the index has for the query, or nullopt when it did not answer.
std::optional<std::vector<std::int64_t>> index_candidates(Db& db, const Query& q) {
  auto query = search_index_candidates_query(db, q.trimmed, 1);
  if (!query) return std::nullopt;
  auto st = db.prepare(query->sql);
  if (!st) return std::nullopt;
  for (std::size_t i = 0; i < query->params.size(); ++i) {
    if (!st->bind(static_cast<int>(i) + 1, query->params[i])) return std::nullopt;
  }
  auto ids = collect_rows<std::int64_t>(*st, [](const Stmt& row) { return row.int64(0); });
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

// The index's road. Nullopt when its candidates did not come: stopped by the watch, or the
// index failed, in which case it is no longer trusted.
std::optional<Result<std::vector<ThreadSearchHit>>> indexed_search(Db& db, const Query& q, const std::string& service) {
  auto candidates = index_candidates(db, q);
  if (!candidates) {
    int code = sqlite3_errcode(db.handle());
    if (code != SQLITE_INTERRUPT && code != SQLITE_BUSY && code != SQLITE_LOCKED) drop_search_index_trust(db);
    return std::nullopt;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    if (i) list.push_back(',');
    list += std::to_string((*candidates)[i]);
  }
  list.push_back(']');
  return run_search(db, kIndexedSearchSql, q, service, &list);
}

// One try of the search on its connection; the watch says whether it stands.
Result<std::vector<ThreadSearchHit>> search_once(Db& db, const Query& q, const std::string& service, Watch& watch,
                                                 std::int64_t scan_budget, SearchRoad& road) {
  road = SearchRoad::Scan;
  const bool can_serve = index_can_serve(db, q);
  // A stop can land in the look at the index itself.
  if (watch.stopped() || watch.yielded()) return fail(kSearchStopped);
  if (!can_serve) return run_search(db, kSearchThreadsSql, q, service, nullptr);
  watch.arm(scan_budget);
  auto scanned = run_search(db, kSearchThreadsSql, q, service, nullptr, &watch.hits);
  watch.disarm();
  if (!watch.budget_spent() || watch.stopped() || watch.yielded()) return scanned;
  // Stopped for the index: SQLite abandons the read statement, the rows it had yielded are
  // dropped, and the connection answers the next statement as before.
  road = SearchRoad::Index;
  if (auto indexed = indexed_search(db, q, service)) return std::move(*indexed);
  if (watch.stopped() || watch.yielded()) return fail(kSearchStopped);
  // The index failed: the scan answers, to its end.
  road = SearchRoad::FullScan;
  return run_search(db, kSearchThreadsSql, q, service, nullptr);
}

}  // namespace

Result<std::vector<ThreadSearchHit>> search_threads(const ReadStore& store, const std::string& query,
                                                    const std::string& service, SearchRoad* road,
                                                    std::int64_t scan_budget, const SearchControl* control) {
  if (road) *road = SearchRoad::Scan;
  auto q = read_query(query);
  if (!q) return std::vector<ThreadSearchHit>{};
  if (control && control->stopped && control->stopped()) return fail(kSearchStopped);
  auto db = store.open();
  if (!db) return db_fail(db.error());
  // Its own waits are not counted as a command's: the search is the one that gives way.
  wait_in_background(*db);
  Watch watch(*db, control);
  while (true) {
    watch.begin();
    SearchRoad taken = SearchRoad::Scan;
    auto answer = search_once(*db, *q, service, watch, scan_budget, taken);
    if (road) *road = taken;
    if (watch.stopped()) return fail(kSearchStopped);
    if (!watch.yielded()) return answer;
    // A command waits for the lock the search held: each waiter wakes within a millisecond and
    // tries it again; the search begins anew once they have had their go.
    for (int round = 0; round < 1000 && lock_waiters_asleep() > 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::yield();
  }
}

Result<std::vector<ThreadSearchHit>> search_threads_by_scan(const std::filesystem::path& db_path, const std::string& query,
                                                            const std::string& service) {
  auto q = read_query(query);
  if (!q) return std::vector<ThreadSearchHit>{};
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  return run_search(*db, kSearchThreadsSql, *q, service, nullptr);
}

std::optional<Result<std::vector<ThreadSearchHit>>> search_threads_by_index(const std::filesystem::path& db_path,
                                                                            const std::string& query,
                                                                            const std::string& service) {
  auto q = read_query(query);
  if (!q) return std::nullopt;
  auto db = open_store(db_path);
  if (!db) return Result<std::vector<ThreadSearchHit>>(db_fail(db.error()));
  if (!index_can_serve(*db, *q)) return std::nullopt;
  return indexed_search(*db, *q, service);
}

Result<std::vector<SyncAuditRecord>> list_sync_audits(const ReadStore& store, const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = db->prepare(
      "SELECT thread_id, remote_thread_id, COALESCE(selected_by, ''), "
      "COALESCE(visible_tail_score, 0), COALESCE(selected_turns, 0), COALESCE(all_turns, 0), "
      "COALESCE(current_branch_turns, 0), last_source_node_id, created_at "
      "FROM sync_audits WHERE thread_id = ?1 ORDER BY created_at DESC LIMIT 20");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  return to_result(collect_rows<SyncAuditRecord>(*st, sync_audit_from_row));
}

}  // namespace orv

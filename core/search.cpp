#include "core/search.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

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

// The same answer from the index's candidates (?4, a JSON array of turn rowids): the matching
// rule runs on them alone, and the ties are broken as the scan's indexes yield them.
const char* const kIndexedSearchSql = R"sql(
WITH h AS MATERIALIZED (
  SELECT u.thread_id AS thread_id, u.created_at AS created_at, u.id AS id,
         json_extract(u.content_raw_json, '$.text') AS txt
    FROM turns u
   WHERE u.rowid IN (SELECT value FROM json_each(?4))
     AND json_extract(u.content_raw_json, '$.text') LIKE ?1 ESCAPE '\'),
n AS MATERIALIZED (SELECT thread_id, COUNT(*) AS cnt FROM h GROUP BY thread_id)
SELECT t.id, t.title, t.last_updated,
  COALESCE((SELECT n.cnt FROM n WHERE n.thread_id = t.id), 0),
  (SELECT CASE WHEN instr(lower(m.txt), ?3) > 36
               THEN '…' || substr(m.txt, instr(lower(m.txt), ?3) - 32, 180)
               ELSE substr(m.txt, 1, 180) END
     FROM (SELECT h.txt AS txt FROM h WHERE h.thread_id = t.id
            ORDER BY h.created_at DESC, h.id DESC LIMIT 1) m)
FROM threads t
WHERE t.service = ?2 AND COALESCE(t.user_hidden, 0) = 0
  AND (t.title LIKE ?1 ESCAPE '\' OR t.id IN (SELECT n.thread_id FROM n))
ORDER BY t.last_updated DESC, t.id DESC
LIMIT 40
)sql";

namespace {

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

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
      encode(after_letter && !before_letter ? 0x3c2 : 0x3c3, out);
      continue;
    }
    encode(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c, out);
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

bool index_can_serve(Db& db, const Query& q) {
  return utf8_char_count(q.trimmed) >= kSearchIndexMinChars && search_index_ready(db);
}

// The index's candidate rowids for the query: nullopt when there are more than `limit` (only
// limit + 1 are read, so a common word costs the index little more than a rare one) or the
// index failed, in which case `broken` is set.
std::optional<std::vector<std::int64_t>> probe_index(Db& db, const Query& q, std::int64_t limit, bool& broken) {
  auto candidates = search_index_candidates(db, q.trimmed, limit + 1);
  broken = !candidates;
  if (!candidates || candidates->size() > static_cast<std::size_t>(limit)) return std::nullopt;
  return candidates;
}

Result<std::vector<ThreadSearchHit>> search_candidates(Db& db, const Query& q, const std::string& service,
                                                       const std::vector<std::int64_t>& rowids) {
  std::string list = "[";
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    if (i) list.push_back(',');
    list += std::to_string(rowids[i]);
  }
  list.push_back(']');
  return run_search(db, kIndexedSearchSql, q, service, &list);
}

// nullopt: the index cannot serve this query (too short, not built, more candidates than
// `limit`, or damaged, in which case it is no longer trusted).
std::optional<Result<std::vector<ThreadSearchHit>>> indexed_search(Db& db, const Query& q, const std::string& service,
                                                                   std::int64_t limit) {
  if (!index_can_serve(db, q)) return std::nullopt;
  bool broken = false;
  auto candidates = probe_index(db, q, limit, broken);
  if (broken) drop_search_index_trust(db);
  if (!candidates) return std::nullopt;
  return search_candidates(db, q, service, *candidates);
}

// Watches the scan on `db`: once it has taken `budget` virtual-machine steps, asks the index
// on a connection of its own (the scan's may not be used from inside its progress handler),
// unless the scan has found kSearchScanNearlyDone threads by then. When the index can serve,
// the scan is stopped and the candidates are kept; otherwise the scan goes on to its end,
// having lost nothing. The scan's read lock keeps writers out meanwhile, so both connections
// read the same turns.
class IndexWatch {
 public:
  IndexWatch(Db& db, const std::filesystem::path& db_path, const Query& q, std::int64_t budget)
      : db_(db), db_path_(db_path), q_(q), calls_left_(std::max<std::int64_t>(budget / kPeriod, 1)) {
    sqlite3_progress_handler(db_.handle(), kPeriod, &IndexWatch::tick, this);
  }
  ~IndexWatch() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }
  IndexWatch(const IndexWatch&) = delete;
  IndexWatch& operator=(const IndexWatch&) = delete;

  bool asked() const { return asked_; }
  int hits = 0;  // the scan's rows so far
  bool broken() const { return broken_; }
  // The candidates the scan was stopped for, or null when it was not stopped.
  const std::vector<std::int64_t>* candidates() const { return candidates_ ? &*candidates_ : nullptr; }

 private:
  static constexpr int kPeriod = 100;
  static int tick(void* self) {
    auto* w = static_cast<IndexWatch*>(self);
    if (w->decided_ || --w->calls_left_ > 0) return 0;
    w->decided_ = true;
    if (w->hits >= kSearchScanNearlyDone) return 0;
    w->asked_ = true;
    auto side = open_store(w->db_path_);
    if (!side) return 0;
    // The scan holds its read lock while this waits: a writer waiting for that lock would hold
    // this one off until the time-out, so it does not wait, and being kept off is no damage.
    sqlite3_busy_timeout(side->handle(), 0);
    w->candidates_ = probe_index(*side, w->q_, kSearchIndexedCandidates, w->broken_);
    int code = sqlite3_errcode(side->handle());
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) w->broken_ = false;
    return w->candidates_ ? 1 : 0;
  }
  Db& db_;
  const std::filesystem::path& db_path_;
  const Query& q_;
  std::int64_t calls_left_;
  bool decided_ = false;
  bool asked_ = false;
  bool broken_ = false;
  std::optional<std::vector<std::int64_t>> candidates_;
};

}  // namespace

Result<std::vector<ThreadSearchHit>> search_threads(const std::filesystem::path& db_path, const std::string& query,
                                                    const std::string& service, SearchRoad* road,
                                                    std::int64_t scan_budget) {
  if (road) *road = SearchRoad::Scan;
  auto q = read_query(query);
  if (!q) return std::vector<ThreadSearchHit>{};
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  if (!index_can_serve(*db, *q)) return run_search(*db, kSearchThreadsSql, *q, service, nullptr);
  std::optional<Result<std::vector<ThreadSearchHit>>> scanned;
  std::optional<std::vector<std::int64_t>> candidates;
  bool asked = false, broken = false;
  {
    IndexWatch watch(*db, db_path, *q, scan_budget);
    scanned = run_search(*db, kSearchThreadsSql, *q, service, nullptr, &watch.hits);
    asked = watch.asked();
    broken = watch.broken();
    if (watch.candidates()) candidates = *watch.candidates();
  }
  // Stopped by the watch: SQLite abandons the read statement, the rows it had yielded are
  // dropped, and the connection answers the next statement as before.
  if (candidates) {
    if (road) *road = SearchRoad::Index;
    return search_candidates(*db, *q, service, *candidates);
  }
  if (broken) drop_search_index_trust(*db);
  if (road && asked) *road = SearchRoad::FullScan;
  return std::move(*scanned);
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
  return indexed_search(*db, *q, service, kSearchCandidateLimit);
}

Result<std::vector<SyncAuditRecord>> list_sync_audits(const std::filesystem::path& db_path, const std::string& thread_id) {
  auto db = open_store(db_path);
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

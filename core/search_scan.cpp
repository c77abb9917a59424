// The scan: the one statement that reads every thread's title and turn texts, and the query as
// every road reads it.
#include <locale.h>
#include <wctype.h>

#include "core/rows.hpp"
#include "core/search_roads.hpp"
#include "core/text.hpp"

namespace orv {

// Binds ?1 the LIKE pattern, ?2 the service and ?3 the lower-cased key. The count is of matching
// turns, not of occurrences. A thread matched by its title alone counts 0 and has a NULL snippet,
// as the inner select gives no row. scan_after_sql edits this text by searching for its last ORDER
// BY and for LIMIT 40, so both must keep their exact wording, and the 40 must agree with
// kSearchLimit.
const char* const kSearchThreadsSql = R"sql(
SELECT t.id, t.title, t.last_updated,
  (SELECT COUNT(*) FROM turns u
    WHERE u.thread_id = t.id AND turn_text(u.content_raw_json) LIKE ?1 ESCAPE '\'),
  (SELECT CASE WHEN instr(lower(m.txt), ?3) > 36
               THEN '…' || substr(m.txt, instr(lower(m.txt), ?3) - 32, 180)
               ELSE substr(m.txt, 1, 180) END
     FROM (SELECT turn_text(u.content_raw_json) AS txt FROM turns u
            WHERE u.thread_id = t.id AND turn_text(u.content_raw_json) LIKE ?1 ESCAPE '\'
            ORDER BY u.created_at DESC, u.id DESC LIMIT 1) m)
FROM threads t
WHERE t.service = ?2 AND COALESCE(t.user_hidden, 0) = 0
  AND (t.title LIKE ?1 ESCAPE '\'
       OR EXISTS (SELECT 1 FROM turns u
                   WHERE u.thread_id = t.id
                     AND turn_text(u.content_raw_json) LIKE ?1 ESCAPE '\'))
ORDER BY t.last_updated DESC, t.id DESC
LIMIT 40
)sql";

namespace {

// The C.UTF-8 locale carries the Unicode simple case mappings regardless of the user's locale.
locale_t unicode_ctype() {
  // Made once, on the first call, and kept for the life of the process. It is null when the system
  // lacks the locale, so callers test it.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// A letter counts as cased when either mapping changes it, so digits and letters of scripts
// without case do not. Without the locale nothing counts.
bool is_cased_letter(char32_t c, locale_t loc) {
  return loc && iswalpha_l(static_cast<wint_t>(c), loc) &&
         (towlower_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c) ||
          towupper_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c));
}

}  // namespace

// The text is decoded in full first, because the sigma rule looks at the code points on both
// sides. ASCII never goes through the locale.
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
      // The bytes after the i are U+0307, the combining dot above, so one code point becomes two.
      out.append("i\xcc\x87");
      continue;
    }
    if (c == 0x3a3) {
      // In ΟΔΟΣ the last letter follows a cased letter and has none after it, so it becomes ς; a Σ
      // standing alone or inside a word becomes σ.
      bool after_letter = k > 0 && is_cased_letter(cps[k - 1], loc);
      bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1], loc);
      append_utf8(out, after_letter && !before_letter ? 0x3c2 : 0x3c3);
      continue;
    }
    // Without the locale, letters beyond ASCII stay as they are.
    append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
  }
  return out;
}

namespace {

// A failure to read the id, title or time fails the row, while the count and the snippet fall back
// to 0 and to empty text.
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

}  // namespace

std::optional<Query> read_query(const std::string& query) {
  std::string trimmed = trim_unicode(query);
  // The size is in bytes, so a lone é passes where a lone a does not.
  if (trimmed.size() < 2) return std::nullopt;
  Query q{trimmed, like_contains_pattern(trimmed), unicode_lower(trimmed)};
  return q;
}

namespace {

// The scan's statement for the threads after a row it answered, in its own order: ?4 and ?5
// that row's time and id, ?6 the rows still wanted.
const std::string& scan_after_sql() {
  // Derived from the scan's own text, so both share one matching rule. Threads of equal time are
  // split by id: after a row (100, m), the rows (100, k) and (99, z) follow, but (100, p) does
  // not.
  static const std::string sql = [] {
    std::string s = kSearchThreadsSql;
    const std::string order = "ORDER BY t.last_updated DESC, t.id DESC";
    s.insert(s.find(order), "AND (t.last_updated < ?4 OR (t.last_updated = ?4 AND t.id < ?5))\n");
    s.replace(s.rfind("LIMIT 40"), 8, "LIMIT ?6");
    return s;
  }();
  return sql;
}

// `partial` is filled only when a step fails, not when a row cannot be read.
SearchAnswer collect_scan(Stmt& st, int* rows, std::vector<ThreadSearchHit>* partial) {
  std::vector<ThreadSearchHit> hits;
  while (true) {
    auto row = st.step();
    if (!row) {
      if (partial) *partial = std::move(hits);
      return db_fail(row.error());
    }
    if (!*row) return hits;
    auto hit = hit_from_row(st);
    if (!hit) return db_fail(hit.error());
    if (rows) ++*rows;
    hits.push_back(std::move(*hit));
  }
}

}  // namespace

// The pattern, the service and the position key are bound, never spliced in.
SearchAnswer run_scan(Db& db, const Query& q, const std::string& service, int* rows,
                      std::vector<ThreadSearchHit>* partial) {
  auto st = db.prepare(kSearchThreadsSql);
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(q.pattern, service, q.key); !b) return db_fail(b.error());
  return collect_scan(*st, rows, partial);
}

SearchAnswer run_scan_after(Db& db, const Query& q, const std::string& service, std::vector<ThreadSearchHit> hits) {
  // With no hits there is no row to go on from, and with a full list no rows are left to ask for;
  // both run the whole scan.
  if (hits.empty() || hits.size() >= kSearchLimit) return run_scan(db, q, service);
  auto st = db.prepare(scan_after_sql());
  if (!st) return db_fail(st.error());
  // This refers into `hits`, so its use must end before the insert below, which may reallocate.
  // With 12 hits held, the statement is asked for 28 more.
  const ThreadSearchHit& last = hits.back();
  if (auto b = st->bind_all(q.pattern, service, q.key, last.last_updated, last.thread_id,
                            static_cast<std::int64_t>(kSearchLimit - hits.size()));
      !b) {
    return db_fail(b.error());
  }
  auto rest = collect_scan(*st, nullptr, nullptr);
  // A failure here answers the error alone: the hits passed in are dropped.
  if (!rest) return rest;
  hits.insert(hits.end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  return hits;
}

}  // namespace orv

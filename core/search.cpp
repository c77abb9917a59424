#include "core/search.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>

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

std::atomic<std::uint64_t> g_index_rows_read{0};

DbResult<std::vector<std::int64_t>> ids_of(Stmt& st) {
  return collect_rows<std::int64_t>(st, [](const Stmt& row) { return row.int64(0); });
}

// The index's candidates for a query, newest (highest rowid) first, a page at a time.
class CandidatePages {
 public:
  static std::optional<CandidatePages> open(Db& db, const Query& q) {
    auto streams = search_index_candidate_pages(db, q.trimmed);
    if (!streams) return std::nullopt;
    CandidatePages pages;
    for (auto& s : *streams) {
      auto st = db.prepare(s.sql);
      if (!st) return std::nullopt;
      for (std::size_t i = 0; i < s.params.size(); ++i) {
        if (!st->bind(static_cast<int>(i) + 1, s.params[i])) return std::nullopt;
      }
      pages.streams_.push_back({std::move(*st), static_cast<int>(s.params.size())});
    }
    return pages;
  }
  // Every candidate at or above this rowid has been read; none is left once done.
  std::int64_t bound() const { return bound_; }
  bool done() const { return done_; }
  // The next `limit` candidates below the bound, highest first; nullopt when the index failed.
  std::optional<std::vector<std::int64_t>> next(std::int64_t limit) {
    std::vector<std::int64_t> merged;
    for (auto& [st, texts] : streams_) {
      (void)sqlite3_reset(st.handle());
      if (!st.bind(texts + 1, bound_) || !st.bind(texts + 2, limit)) return std::nullopt;
      auto ids = ids_of(st);
      if (!ids) return std::nullopt;
      merged.insert(merged.end(), ids->begin(), ids->end());
    }
    std::sort(merged.begin(), merged.end(), std::greater<>());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    if (static_cast<std::int64_t>(merged.size()) > limit) merged.resize(static_cast<std::size_t>(limit));
    if (static_cast<std::int64_t>(merged.size()) < limit) {
      done_ = true;
    } else {
      bound_ = merged.back();
    }
    g_index_rows_read += merged.size();
    return merged;
  }

 private:
  std::vector<std::pair<Stmt, int>> streams_;
  std::int64_t bound_ = std::numeric_limits<std::int64_t>::max();
  bool done_ = false;
};

std::string json_ids(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

// The service's threads as the scan walks them, newest first, each with whether its title holds
// the query (?1 the pattern, ?2 the service).
constexpr const char* kThreadsNewestFirst =
    "SELECT id, title, last_updated, title LIKE ?1 ESCAPE '\\' FROM threads "
    "WHERE service = ?2 AND COALESCE(user_hidden, 0) = 0 ORDER BY last_updated DESC, id DESC";
// One turn's snippet as the scan makes it (?1 the position key, ?2 the turn).
constexpr const char* kTurnSnippet =
    "SELECT CASE WHEN instr(lower(m.txt), ?1) > 36 THEN '…' || substr(m.txt, instr(lower(m.txt), ?1) - 32, 180) "
    "ELSE substr(m.txt, 1, 180) END FROM (SELECT json_extract(content_raw_json, '$.text') AS txt FROM turns "
    "WHERE rowid = ?2) m";

// A row of kThreadsNewestFirst into the hit; answers whether the title holds the query.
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

constexpr std::int64_t kFirstPage = 64;
// A page decides every thread whose turns it passes, a thread's own turns decide that thread
// alone: they are read only when that costs less than a half of what the pages would.
constexpr double kOwnTurnsBias = 2.0;
// The rows a search answers, as the scan's LIMIT.
constexpr std::size_t kSearchLimit = 40;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The index's road: the threads are walked newest first, as the scan walks them, and the
// candidates are read newest first a page at a time, only as far as the threads walked need. A
// thread is decided once every candidate among its turns is known: when the pages have passed
// below its oldest turn, or by the matching rule on its turns below the pages' bound. Which of
// the two is weighed by their costs as measured in this search (a candidate of a long phrase
// costs the index several times one of a short word, and a turn costs about as much as a
// candidate) against the candidates the pages would still need, from the density they have
// shown: a store whose threads' turns lie together needs few, one whose every thread is spread
// over all rowids needs nearly all of them. The walk ends at the 40th thread found, so the
// work follows the threads shown rather than the word's frequency. Nullopt when the index
// failed to answer.
std::optional<Result<std::vector<ThreadSearchHit>>> walk_threads_with_index(Db& db, const Query& q,
                                                                            const std::string& service,
                                                                            IndexRoadWay way) {
  auto pages = CandidatePages::open(db, q);
  if (!pages) return std::nullopt;
  auto threads = db.prepare(kThreadsNewestFirst);
  auto owners = db.prepare("SELECT rowid, thread_id FROM turns WHERE rowid IN (SELECT value FROM json_each(?1))");
  auto own_turns = db.prepare("SELECT rowid FROM turns WHERE thread_id = ?1");
  // The unary plus keeps the thread's index on: the rowid terms only filter its turns, and the
  // index gives them newest first, the snippet's turn first.
  auto matching = db.prepare(
      "SELECT rowid FROM turns WHERE thread_id = ?2 AND (+rowid < ?3 OR +rowid IN (SELECT value FROM json_each(?4))) "
      "AND json_extract(content_raw_json, '$.text') LIKE ?1 ESCAPE '\\' ORDER BY created_at DESC, id DESC");
  auto snippet = db.prepare(kTurnSnippet);
  for (auto* st : {&threads, &owners, &own_turns, &matching, &snippet}) {
    if (!*st) return Result<std::vector<ThreadSearchHit>>(db_fail(st->error()));
  }
  if (auto b = threads->bind_all(q.pattern, service); !b) return Result<std::vector<ThreadSearchHit>>(db_fail(b.error()));
  std::unordered_map<std::string, std::vector<std::int64_t>> known;
  // Candidates paged and the time they took; turns read by the matching rule and theirs.
  std::int64_t paged = 0, paged_ns = 0, read_directly = 0, direct_ns = 0;
  std::int64_t top = 0, last_page = kFirstPage / 2;
  bool index_failed = false;
  auto read_page = [&](std::int64_t size) -> DbStatus {
    const std::int64_t began = now_ns();
    auto rows = pages->next(size);
    if (!rows) {
      index_failed = true;
      return sqlite_error(db.handle(), sqlite3_errcode(db.handle()));
    }
    last_page = size;
    if (paged == 0 && !rows->empty()) top = rows->front();
    paged += static_cast<std::int64_t>(rows->size());
    if (rows->empty()) return db_ok();
    (void)sqlite3_reset(owners->handle());
    if (auto b = owners->bind(1, json_ids(*rows)); !b) return b.error();
    auto mapped = each_row(*owners, [&](const Stmt& row) -> DbResult<bool> {
      auto turn = row.int64(0);
      auto thread = row.text(1);
      if (!turn) return turn.error();
      if (!thread) return thread.error();
      known[*thread].push_back(*turn);
      return true;
    });
    paged_ns += now_ns() - began;
    return mapped;
  };
  std::size_t threads_walked = 0, threads_found = 0;
  // Whether reading `left` turns by the matching rule costs less than the pages that would pass
  // below them, `needed` candidates by the density so far (at least the next page); and whether
  // reading as many for each thread the walk still has to take, by the share of threads found so
  // far, costs less than the pages that are left, so that a word in few threads does not read
  // nearly every thread's turns.
  auto own_turns_cheaper = [&](std::int64_t left, double needed, std::int64_t next_page, std::int64_t bound) {
    if (way != IndexRoadWay::Weighed) return way == IndexRoadWay::OwnTurns;
    const double per_candidate = static_cast<double>(paged_ns) / static_cast<double>(std::max<std::int64_t>(paged, 1));
    const double per_turn = read_directly > 0 ? static_cast<double>(direct_ns) / static_cast<double>(read_directly)
                                              : per_candidate;
    const double own = static_cast<double>(left) * per_turn * kOwnTurnsBias;
    if (own >= std::max(needed, static_cast<double>(next_page)) * per_candidate) return false;
    const double density = static_cast<double>(paged) / static_cast<double>(std::max<std::int64_t>(top - bound + 1, 1));
    const double pages_left = density * static_cast<double>(std::max<std::int64_t>(bound, 0)) * per_candidate;
    const double threads_left = static_cast<double>(kSearchLimit - threads_found) *
                                static_cast<double>(threads_walked + 1) / static_cast<double>(threads_found + 1);
    return own * threads_left < pages_left;
  };
  // Threads whose turns were listed and the time that took.
  std::int64_t listed = 0, listed_ns = 0;
  // Whether reading every candidate left, by the density so far, costs less than listing the
  // turns of each thread the walk still has to take: then no thread needs its turns listed.
  auto finish_pages = [&]() {
    if (way != IndexRoadWay::Weighed || paged == 0 || listed == 0) return false;
    const std::int64_t bound = pages->bound();
    const double left = static_cast<double>(paged) * static_cast<double>(std::max<std::int64_t>(bound, 0)) /
                        static_cast<double>(std::max<std::int64_t>(top - bound + 1, 1));
    const double per_candidate = static_cast<double>(paged_ns) / static_cast<double>(paged);
    const double threads_left = static_cast<double>(kSearchLimit - threads_found) *
                                static_cast<double>(threads_walked + 1) / static_cast<double>(threads_found + 1);
    return left * per_candidate < threads_left * static_cast<double>(listed_ns) / static_cast<double>(listed);
  };
  // Decides one thread: its matching turns, newest first, or an error.
  auto decide = [&](const std::string& id) -> DbResult<std::vector<std::int64_t>> {
    std::int64_t below = std::numeric_limits<std::int64_t>::min();
    std::int64_t left = 0;
    std::optional<std::vector<std::int64_t>> turns;
    if (!pages->done() && finish_pages()) {
      while (!pages->done()) {
        if (auto r = read_page(std::max<std::int64_t>(last_page * 2, 4096)); !r) return r.error();
      }
    }
    while (!pages->done()) {
      if (!turns) {
        const std::int64_t began = now_ns();
        (void)sqlite3_reset(own_turns->handle());
        if (auto b = own_turns->bind(1, id); !b) return b.error();
        auto all = ids_of(*own_turns);
        if (!all) return all.error();
        turns = std::move(*all);
        ++listed;
        listed_ns += now_ns() - began;
      }
      const std::int64_t bound = pages->bound();
      std::int64_t oldest = bound;
      left = 0;
      for (std::int64_t t : *turns) {
        if (t < bound) {
          ++left;
          oldest = std::min(oldest, t);
        }
      }
      if (left == 0) break;
      // Nothing is known of the costs before the first page.
      double needed = static_cast<double>(kFirstPage);
      std::int64_t next_page = kFirstPage;
      if (paged > 0) {
        needed = static_cast<double>(paged) * static_cast<double>(bound - oldest) /
                 static_cast<double>(std::max<std::int64_t>(top - bound + 1, 1));
        next_page = std::clamp(static_cast<std::int64_t>(needed * 2), kFirstPage, last_page * 2);
        if (own_turns_cheaper(left, needed, next_page, bound)) {
          below = bound;
          break;
        }
      }
      if (auto r = read_page(next_page); !r) return r.error();
    }
    auto it = known.find(id);
    // No candidate among its turns: nothing to read.
    if (below == std::numeric_limits<std::int64_t>::min() && (it == known.end() || it->second.empty())) {
      return std::vector<std::int64_t>{};
    }
    const std::int64_t began = now_ns();
    (void)sqlite3_reset(matching->handle());
    if (auto b = matching->bind_all(q.pattern, id, below, json_ids(it == known.end() ? std::vector<std::int64_t>{}
                                                                                     : it->second));
        !b) {
      return b.error();
    }
    auto matched = ids_of(*matching);
    if (below != std::numeric_limits<std::int64_t>::min()) {
      read_directly += left;
      direct_ns += now_ns() - began;
    }
    return matched;
  };
  std::vector<ThreadSearchHit> hits;
  auto failed = [&](const DbError& e) -> std::optional<Result<std::vector<ThreadSearchHit>>> {
    if (index_failed) return std::nullopt;
    return Result<std::vector<ThreadSearchHit>>(db_fail(e));
  };
  auto walked = each_row(*threads, [&](const Stmt& row) -> DbResult<bool> {
    ThreadSearchHit hit;
    auto titled = walked_thread(row, hit);
    if (!titled) return titled.error();
    const bool title_matches = *titled;
    auto matched = decide(hit.thread_id);
    if (!matched) return matched.error();
    ++threads_walked;
    if (matched->empty() && !title_matches) return true;
    ++threads_found;
    hit.match_count = static_cast<std::int64_t>(matched->size());
    if (!matched->empty()) {
      if (auto r = add_snippet(*snippet, q.key, matched->front(), hit); !r) return r.error();
    }
    hits.push_back(std::move(hit));
    return hits.size() < kSearchLimit;
  });
  if (!walked) return failed(walked.error());
  return Result<std::vector<ThreadSearchHit>>(std::move(hits));
}

// A sieve used only while its piece is in at most this part of the turns: beyond it the rule
// would read most of a thread's turns anyway.
constexpr double kSieveShare = 1.0 / 16;
// Listing a thread's turns reads a few pages of the thread's index; mapping a candidate to its
// thread reads its row: about a quarter as much.
constexpr std::size_t kMappedPerListed = 4;

// The sieve's road: the turns holding the query's rarest piece, read whole at once (cheap: the
// piece's list alone, none of the positions a phrase needs), and the threads walked newest first
// as the scan walks them. A thread's candidates are found either by listing its own turns (from
// the thread's index, no row read) and keeping those in the sieve, or, once that would cost more
// than reading every candidate's row, from a map of every candidate to its thread that also holds
// the matching rule's answer for it, so no turn is read twice. Only candidates meet the rule: a
// turn that holds the query holds each of its pieces. Nullopt when the index failed to answer.
std::optional<Result<std::vector<ThreadSearchHit>>> walk_threads_with_sieve(Db& db, const Query& q,
                                                                            const std::string& service,
                                                                            const SearchIndexSieve& sieve,
                                                                            IndexRoadWay way) {
  using Answer = Result<std::vector<ThreadSearchHit>>;
  std::vector<std::int64_t> sieved;
  {
    auto read = db.prepare(sieve.candidates.sql);
    if (!read) return std::nullopt;
    for (std::size_t i = 0; i < sieve.candidates.params.size(); ++i) {
      if (!read->bind(static_cast<int>(i) + 1, sieve.candidates.params[i])) return std::nullopt;
    }
    auto rows = ids_of(*read);
    if (!rows) return std::nullopt;
    sieved = std::move(*rows);
  }
  std::sort(sieved.begin(), sieved.end());
  g_index_rows_read += sieved.size();
  auto threads = db.prepare(kThreadsNewestFirst);
  // Newest first, as the snippet's turn is chosen.
  auto own_turns = db.prepare("SELECT rowid FROM turns WHERE thread_id = ?1 ORDER BY created_at DESC, id DESC");
  // The newest of a thread's turns that hold the query, from the thread's index alone (the unary
  // plus keeps it on).
  auto newest = db.prepare(
      "SELECT rowid FROM turns WHERE thread_id = ?1 AND +rowid IN (SELECT value FROM json_each(?2)) "
      "ORDER BY created_at DESC, id DESC LIMIT 1");
  // A text that is not JSON is left to the rule itself, which answers its error as the scan does
  // (and only if the walk reaches its thread).
  auto mapping = db.prepare(
      "SELECT rowid, thread_id, CASE WHEN json_valid(content_raw_json) "
      "THEN json_extract(content_raw_json, '$.text') LIKE ?1 ESCAPE '\\' END "
      "FROM turns WHERE rowid IN (SELECT value FROM json_each(?2))");
  auto matching = db.prepare(
      "SELECT rowid FROM turns WHERE rowid IN (SELECT value FROM json_each(?2)) "
      "AND json_extract(content_raw_json, '$.text') LIKE ?1 ESCAPE '\\'");
  auto snippet = db.prepare(kTurnSnippet);
  for (auto* st : {&threads, &own_turns, &newest, &mapping, &matching, &snippet}) {
    if (!*st) return Answer(db_fail(st->error()));
  }
  if (auto b = threads->bind_all(q.pattern, service); !b) return Answer(db_fail(b.error()));
  // Each mapped candidate's thread and the rule's answer: 1 holds the query, 0 not, -1 not known.
  struct Mapped {
    std::int64_t turn;
    int holds;
  };
  std::unordered_map<std::string, std::vector<Mapped>> known;
  bool mapped = false, index_failed = false;
  auto map_all = [&]() -> DbStatus {
    mapped = true;
    if (auto b = mapping->bind_all(q.pattern, json_ids(sieved)); !b) return b.error();
    return each_row(*mapping, [&](const Stmt& row) -> DbResult<bool> {
      auto turn = row.int64(0);
      auto thread = row.text(1);
      auto holds = row.opt_int64(2);
      if (!turn) return turn.error();
      if (!thread) return thread.error();
      if (!holds) return holds.error();
      known[*thread].push_back({*turn, *holds ? (**holds != 0 ? 1 : 0) : -1});
      return true;
    });
  };
  // The phrase's own candidates, read whole, in place of the sieve's: nullopt when the index failed.
  auto take_phrase = [&]() -> std::optional<DbStatus> {
    auto pages = CandidatePages::open(db, q);
    if (!pages) return std::nullopt;
    std::vector<std::int64_t> all;
    while (!pages->done()) {
      auto rows = pages->next(std::numeric_limits<std::int32_t>::max());
      if (!rows) return std::nullopt;
      all.insert(all.end(), rows->begin(), rows->end());
    }
    sieved = std::move(all);
    return db_ok();
  };
  // Threads listed and the time that took, with the rule's reads of their sieved turns; those
  // turns and the time the rule took on them.
  std::int64_t listed = 0, listed_ns = 0, ruled = 0, ruled_ns = 0;
  // What mapping a candidate costs: about what the rule's read of one costs (its row and text),
  // before any is timed about a quarter of a listing.
  auto per_mapped = [&]() {
    if (ruled > 0) return static_cast<double>(ruled_ns) / static_cast<double>(ruled);
    return static_cast<double>(listed_ns) / static_cast<double>(std::max<std::int64_t>(listed, 1) * kMappedPerListed);
  };
  // Mapping is chosen: the sieve's turns, or the phrase's candidates when its newest page, timed,
  // says that reading them all and mapping them costs less (a piece of a common word sieves many
  // more turns than the phrase holds).
  auto map_cheaper_set = [&]() -> std::optional<DbStatus> {
    if (way == IndexRoadWay::Weighed && listed > 0) {
      auto pages = CandidatePages::open(db, q);
      if (!pages) return std::nullopt;
      const std::int64_t began = now_ns();
      auto first = pages->next(kFirstPage);
      if (!first) return std::nullopt;
      const double page_ns = static_cast<double>(now_ns() - began);
      const double top = first->empty() ? 0 : static_cast<double>(first->front());
      const double span = pages->done() || first->empty() ? 1 : top - static_cast<double>(first->back()) + 1;
      const double phrase = pages->done() ? static_cast<double>(first->size())
                                          : static_cast<double>(first->size()) * top / std::max(span, 1.0);
      const double mapped_ns = per_mapped();
      const double by_phrase = page_ns * phrase / static_cast<double>(kFirstPage) + phrase * mapped_ns;
      if (by_phrase < static_cast<double>(sieved.size()) * mapped_ns) {
        if (auto taken = take_phrase(); !taken || !*taken) return taken;
      }
    }
    return map_all();
  };
  if (way == IndexRoadWay::SieveMapped || way == IndexRoadWay::PhraseMapped) {
    if (way == IndexRoadWay::PhraseMapped) {
      auto taken = take_phrase();
      if (!taken) return std::nullopt;
      if (!*taken) return Answer(db_fail(taken->error()));
    }
    if (auto r = map_all(); !r) return Answer(db_fail(r.error()));
  }

  std::vector<ThreadSearchHit> hits;
  std::size_t threads_walked = 0, threads_found = 0;
  auto walked = each_row(*threads, [&](const Stmt& row) -> DbResult<bool> {
    ThreadSearchHit hit;
    auto titled = walked_thread(row, hit);
    if (!titled) return titled.error();
    const bool title_matches = *titled;
    // Listing the threads the walk still has to take, by the share found so far, against
    // mapping every candidate, by the costs timed so far (before any, a listing costs as much as
    // mapping kMappedPerListed candidates).
    if (!mapped && way == IndexRoadWay::Weighed) {
      const double threads_left = static_cast<double>(kSearchLimit - threads_found) *
                                  static_cast<double>(threads_walked + 1) / static_cast<double>(threads_found + 1);
      const bool cheaper =
          listed == 0 ? static_cast<double>(sieved.size()) < static_cast<double>(kMappedPerListed) * threads_left
                      : static_cast<double>(sieved.size()) * per_mapped() <
                            threads_left * static_cast<double>(listed_ns + ruled_ns) / static_cast<double>(listed);
      if (cheaper) {
        auto r = map_cheaper_set();
        if (!r) {
          index_failed = true;
          return sqlite_error(db.handle(), sqlite3_errcode(db.handle()));
        }
        if (!*r) return r->error();
      }
    }
    std::vector<std::int64_t> matched, unknown;
    if (mapped) {
      if (auto it = known.find(hit.thread_id); it != known.end()) {
        for (const auto& m : it->second) {
          if (m.holds > 0) matched.push_back(m.turn);
          if (m.holds < 0) unknown.push_back(m.turn);
        }
      }
    } else {
      const std::int64_t began = now_ns();
      (void)sqlite3_reset(own_turns->handle());
      if (auto b = own_turns->bind(1, hit.thread_id); !b) return b.error();
      auto turns = ids_of(*own_turns);
      if (!turns) return turns.error();
      ++listed;
      listed_ns += now_ns() - began;
      for (std::int64_t t : *turns) {
        if (std::binary_search(sieved.begin(), sieved.end(), t)) unknown.push_back(t);
      }
    }
    // The snippet's turn: the first to hold the query in the listing's order, else asked.
    std::optional<std::int64_t> newest_turn;
    if (!unknown.empty()) {
      const std::int64_t began = now_ns();
      (void)sqlite3_reset(matching->handle());
      if (auto b = matching->bind_all(q.pattern, json_ids(unknown)); !b) return b.error();
      auto held = ids_of(*matching);
      if (!held) return held.error();
      if (!mapped) {
        ruled += static_cast<std::int64_t>(unknown.size());
        ruled_ns += now_ns() - began;
        for (std::int64_t t : unknown) {
          if (std::find(held->begin(), held->end(), t) != held->end()) {
            newest_turn = t;
            break;
          }
        }
      }
      matched.insert(matched.end(), held->begin(), held->end());
    }
    ++threads_walked;
    if (matched.empty() && !title_matches) return true;
    ++threads_found;
    hit.match_count = static_cast<std::int64_t>(matched.size());
    if (!matched.empty()) {
      if (!newest_turn) {
        (void)sqlite3_reset(newest->handle());
        if (auto b = newest->bind_all(hit.thread_id, json_ids(matched)); !b) return b.error();
        auto first = ids_of(*newest);
        if (!first) return first.error();
        if (first->empty()) return other_db_error("a turn that holds the query left its thread");
        newest_turn = first->front();
      }
      if (auto r = add_snippet(*snippet, q.key, *newest_turn, hit); !r) return r.error();
    }
    hits.push_back(std::move(hit));
    return hits.size() < kSearchLimit;
  });
  if (!walked) {
    if (index_failed) return std::nullopt;
    return Answer(db_fail(walked.error()));
  }
  return Answer(std::move(hits));
}

// The index's road. Nullopt when its candidates did not come: stopped by the watch, or the
// index failed, in which case it is no longer trusted.
std::optional<Result<std::vector<ThreadSearchHit>>> indexed_search(Db& db, const Query& q, const std::string& service,
                                                                   IndexRoadWay way = IndexRoadWay::Weighed) {
  std::optional<Result<std::vector<ThreadSearchHit>>> answer;
  const bool sieved = way == IndexRoadWay::Weighed || way == IndexRoadWay::SieveListed ||
                      way == IndexRoadWay::SieveMapped || way == IndexRoadWay::PhraseMapped;
  auto sieve = sieved ? search_index_sieve(db, q.trimmed) : std::nullopt;
  if (sieve && (way != IndexRoadWay::Weighed || sieve->share <= kSieveShare)) {
    answer = walk_threads_with_sieve(db, q, service, *sieve, way);
  } else {
    answer = walk_threads_with_index(db, q, service, sieved ? IndexRoadWay::Weighed : way);
  }
  if (!answer) {
    int code = sqlite3_errcode(db.handle());
    if (code != SQLITE_INTERRUPT && code != SQLITE_BUSY && code != SQLITE_LOCKED) drop_search_index_trust(db);
  }
  return answer;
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
                                                                            const std::string& service,
                                                                            IndexRoadWay way) {
  auto q = read_query(query);
  if (!q) return std::nullopt;
  auto db = open_store(db_path);
  if (!db) return Result<std::vector<ThreadSearchHit>>(db_fail(db.error()));
  if (!index_can_serve(*db, *q)) return std::nullopt;
  return indexed_search(*db, *q, service, way);
}

std::uint64_t search_index_rows_read() { return g_index_rows_read.load(); }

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

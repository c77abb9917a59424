#include "core/turns.hpp"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "core/clock.hpp"
#include "core/json_answer.hpp"
#include "core/json_text_bytes.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/turn_rows.hpp"

namespace orv {

Result<std::vector<TurnRecord>> list_turns_for_thread(const ReadStore& store, const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = bound_query(*db, std::string("SELECT ") + kTurnRecordColumns +
                                 " FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC",
                         thread_id);
  if (!st) return db_fail(st.error());
  return to_result(collect_rows<TurnRecord>(*st, turn_from_row));
}

namespace {

// The listing index of a turn of the thread, -1 when the thread holds no such turn.
DbResult<std::int64_t> listing_index(Db& db, const std::string& thread_id, const std::string& turn_id) {
  auto n = single_int64(db,
                        "SELECT n FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY created_at ASC, id ASC) - 1 AS n "
                        "FROM turns WHERE thread_id = ?1) WHERE id = ?2",
                        thread_id, turn_id);
  if (!n && n.error().kind == DbError::Kind::NoRows) return std::int64_t{-1};
  return n;
}

// The characters String.prototype.trim removes in the page, so a blank test here agrees with it.
const char* const kPageTrimmedSpace =
    "\t\n\v\f\r \xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83\xe2\x80\x84"
    "\xe2\x80\x85\xe2\x80\x86\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a\xe2\x80\xa8"
    "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80\xef\xbb\xbf";

// Begins one read snapshot (the count and the rows agree even while another connection writes)
// and counts the thread's turns.
DbResult<std::int64_t> count_in_snapshot(Db& db, std::optional<Transaction>& tx, const std::string& thread_id) {
  auto begun = Transaction::begin(db);
  if (!begun) return begun.error();
  tx.emplace(std::move(*begun));
  return single_int64(db, "SELECT COUNT(*) FROM turns WHERE thread_id = ?1", thread_id);
}

// The length of UTF-8 text in UTF-16 units: one per character, two beyond the BMP.
std::int64_t utf16_length(std::string_view text) {
  std::int64_t units = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The bytes of the first `chars` characters of UTF-8 text (all of it when it has no more).
std::size_t head_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen == chars) return at;
    ++seen;
  }
  return text.size();
}

void keep_head_of_long_turn(TurnRecord& turn) {
  const std::size_t raw_size = turn.content_raw_json ? turn.content_raw_json->size() : 0;
  const std::size_t html_size = turn.content_rendered_html ? turn.content_rendered_html->size() : 0;
  if (raw_size + html_size <= kLongTurnBytes) return;
  TurnRecord::Cut cut;
  if (raw_size > 0) {
    Json raw = Json::parse(*turn.content_raw_json, nullptr, false);
    auto text = raw.is_object() ? raw.find("text") : raw.end();
    if (raw.is_object() && text != raw.end() && text->is_string()) {
      const auto& whole = text->get_ref<const std::string&>();
      std::size_t end = head_bytes(whole, kTurnHeadTextChars);
      if (end < whole.size()) {
        cut.text_length = utf16_length(whole);
        *text = whole.substr(0, end);
        turn.content_raw_json = dump_compact(raw);
      }
    }
  }
  if (html_size > kTurnHeadHtmlBytes) {
    std::string& html = *turn.content_rendered_html;
    std::size_t end = kTurnHeadHtmlBytes;
    while (end > 0 && (static_cast<unsigned char>(html[end]) & 0xC0) == 0x80) --end;
    // A tag is never cut in two: the page would show the half of it as text.
    std::size_t tag = html.rfind('<', end);
    if (tag != std::string::npos && tag > end / 2) end = tag;
    cut.html_length = utf16_length(html);
    html.resize(end);
  }
  if (cut.text_length || cut.html_length) turn.cut = cut;
}

}  // namespace

Result<TurnPage> list_turn_page_for_thread(const ReadStore& store, const std::string& thread_id,
                                           std::int64_t limit, const TurnPagePlace& place) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  std::optional<Transaction> tx;
  auto total = count_in_snapshot(*db, tx, thread_id);
  if (!total) return db_fail(total.error());
  TurnPage page;
  page.total = *total;
  std::int64_t count = std::max<std::int64_t>(0, limit);
  if (place.before_turn_id || place.after_turn_id) {
    bool before = place.before_turn_id.has_value();
    auto at = listing_index(*db, thread_id, before ? *place.before_turn_id : *place.after_turn_id);
    if (!at) return db_fail(at.error());
    if (*at < 0) {
      page.start = page.total;
      count = 0;
    } else if (before) {
      page.start = std::max<std::int64_t>(0, *at - count);
      count = *at - page.start;
    } else {
      page.start = *at + 1;
    }
  } else if (place.start) {
    page.start = std::clamp<std::int64_t>(*place.start, 0, page.total);
  } else {
    page.start = std::max<std::int64_t>(0, page.total - count);
  }
  if (count == 0) return page;
  auto st = bound_query(*db,
                        std::string("SELECT ") + kTurnRecordColumns +
                            " FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC LIMIT ?2 OFFSET ?3",
                        thread_id, count, page.start);
  if (!st) return db_fail(st.error());
  auto rows = collect_rows<TurnRecord>(*st, turn_from_row);
  if (!rows) return db_fail(rows.error());
  page.turns = std::move(*rows);
  for (auto& turn : page.turns) keep_head_of_long_turn(turn);
  return page;
}

Result<TurnRecord> get_turn(const ReadStore& store, const std::string& turn_id) {
  if (blank(turn_id)) return fail("turn_id is required");
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = bound_query(*db, std::string("SELECT ") + kTurnRecordColumns + " FROM turns WHERE id = ?1", turn_id);
  if (!st) return db_fail(st.error());
  auto rows = collect_rows<TurnRecord>(*st, turn_from_row);
  if (!rows) return db_fail(rows.error());
  if (rows->empty()) return fail(kTurnNotFound);
  return std::move(rows->front());
}

std::string turn_search_filter_key(std::string_view query) {
  std::string trimmed = trim_unicode(query);
  std::string best, run;
  auto close_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (char c : trimmed) {
    auto byte = static_cast<unsigned char>(c);
    char lower = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    // Beyond ASCII anything may fold; "i" and "k" are also what U+0130 and U+212A lower-case to.
    if (byte >= 0x80 || lower == 'i' || lower == 'k') {
      close_run();
      continue;
    }
    run.push_back(lower);
  }
  close_run();
  return best;
}

namespace {

// The query as the page lower-cases it, when it is all ASCII (the page's lower case is then
// ASCII's); none otherwise.
std::optional<std::string> ascii_needle(std::string_view query) {
  std::string needle = trim_unicode(query);
  for (char& c : needle) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::nullopt;
    if (byte >= 'A' && byte <= 'Z') c = static_cast<char>(byte + 32);
  }
  if (needle.empty()) return std::nullopt;
  return needle;
}

// The occurrences of an ASCII needle in the text as the page lower-cases it, not overlapping.
// Beyond ASCII only U+0130 (to "i" and a combining dot) and U+212A (to "k") lower-case to ASCII
// letters; every other character stays beyond ASCII and can be neither part of a match nor
// split one.
std::int64_t count_in_lowered(const unsigned char* text, std::size_t size, const std::string& needle) {
  std::string lowered;
  lowered.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char byte = text[i];
    if (byte >= 'A' && byte <= 'Z') {
      lowered.push_back(static_cast<char>(byte + 32));
    } else if (byte == 0xC4 && i + 1 < size && text[i + 1] == 0xB0) {
      lowered.append("i\xcc\x87");
      ++i;
    } else if (byte == 0xE2 && i + 2 < size && text[i + 1] == 0x84 && text[i + 2] == 0xAA) {
      lowered.push_back('k');
      i += 2;
    } else {
      lowered.push_back(static_cast<char>(byte));
    }
  }
  std::int64_t count = 0;
  for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string_view as_view(const unsigned char* text, std::size_t size) { return {reinterpret_cast<const char*>(text), size}; }

// Without i or k in the needle, or without U+0130 and U+212A in the text, neither character
// takes part in a match: the text is searched as it stands, ASCII letters folded, with no
// lowered copy.
std::int64_t count_folded(const unsigned char* text, std::size_t size, const std::string& needle) {
  if (needle.find_first_of("ik") != std::string::npos &&
      (contains_bytes(as_view(text, size), "\xc4\xb0") || contains_bytes(as_view(text, size), "\xe2\x84\xaa"))) {
    return count_in_lowered(text, size, needle);
  }
  const std::size_t n = needle.size();
  auto fold = [](unsigned char byte) { return static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte); };
  auto matches_at = [&](std::size_t at) {
    std::size_t k = 0;
    while (k < n && fold(text[at + k]) == static_cast<unsigned char>(needle[k])) ++k;
    return k == n;
  };
  std::int64_t count = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: a place can start a match only where the needle's first and last
  // letters both stand, in either case; only those places are compared whole.
  auto both_cases = [](unsigned char byte) {
    const auto upper = static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 32 : byte);
    return std::pair{_mm_set1_epi8(static_cast<char>(byte)), _mm_set1_epi8(upper)};
  };
  const auto [first_lower, first_upper] = both_cases(static_cast<unsigned char>(needle.front()));
  const auto [last_lower, last_upper] = both_cases(static_cast<unsigned char>(needle.back()));
  while (at + n - 1 + 16 <= size) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + n - 1));
    const __m128i first = _mm_or_si128(_mm_cmpeq_epi8(head, first_lower), _mm_cmpeq_epi8(head, first_upper));
    const __m128i last = _mm_or_si128(_mm_cmpeq_epi8(tail, last_lower), _mm_cmpeq_epi8(tail, last_upper));
    auto places = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(first, last)));
    std::size_t resume = at + 16;
    while (places != 0) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(places));
      places &= places - 1;
      if (!matches_at(place)) continue;
      ++count;
      // Matches do not overlap: the places inside this one are dropped.
      const std::size_t past = place + n;
      if (past - at >= 16) {
        places = 0;
        resume = past;
      } else {
        places &= ~((1u << (past - at)) - 1u);
      }
    }
    at = resume;
  }
#endif
  while (at + n <= size) {
    if (matches_at(at)) {
      ++count;
      at += n;
    } else {
      ++at;
    }
  }
  return count;
}

// Blank as the page's trim sees it: only characters of kPageTrimmedSpace.
bool page_blank(const unsigned char* text, std::size_t size) {
  const std::string_view space(kPageTrimmedSpace);
  for (std::size_t at = 0; at < size;) {
    std::size_t width = text[at] < 0x80 ? 1 : text[at] < 0xE0 ? 2 : text[at] < 0xF0 ? 3 : 4;
    if (at + width > size || space.find(std::string_view(reinterpret_cast<const char*>(text + at), width)) == std::string_view::npos) {
      return false;
    }
    at += width;
  }
  return true;
}

// What one pass in listing order finds, and the matches still to be read whole.
struct FindPass {
  TurnCandidates out;
  std::vector<std::size_t> whole;
  std::int64_t index = 0;
};

// One pass in listing order: a turn's search text when it is not blank, else whether the page
// may still read something (HTML, or raw JSON the store cannot read). The fast pass reads each
// turn's JSON once; a member that is an object or an array (text that starts like one) is asked
// its type, and a store holding JSON it cannot read takes the careful pass instead.
DbStatus find_pass(Db& db, const char* sql, bool careful, const std::string& thread_id,
                   const std::optional<std::string>& needle, const std::string& key, FindPass& found) {
  found = FindPass();
  TurnCandidates& out = found.out;
  std::vector<std::size_t>& whole = found.whole;
  std::int64_t& index = found.index;
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind_all(thread_id); !b) return b.error();
  auto type_of = db.prepare("SELECT json_type(content_raw_json, '$.text') FROM turns WHERE rowid = ?1");
  if (!type_of) return type_of.error();
  auto html_of = db.prepare("SELECT COALESCE(content_rendered_html, '') <> '' FROM turns WHERE rowid = ?1");
  if (!html_of) return html_of.error();
  auto html_present = [&](const Stmt& row) -> DbResult<std::int64_t> {
    (void)sqlite3_reset(html_of->handle());
    if (auto b = html_of->bind(1, static_cast<std::int64_t>(sqlite3_column_int64(row.handle(), 3))); !b) return b.error();
    if (auto present = html_of->first_row(); !present) return present.error();
    return html_of->int64(0);
  };
  return each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    const std::int64_t at = index++;
    auto take_whole = [&]() -> DbStatus {
      auto id = row.text(0);
      if (!id) return id.error();
      whole.push_back(out.matches.size());
      out.matches.push_back(TurnCandidate{at, std::move(*id), std::nullopt, std::nullopt});
      return db_ok();
    };
    const unsigned char* text = nullptr;
    std::size_t size = 0;
    if (row.column_type(1) == SQLITE_TEXT) {
      text = sqlite3_column_text(row.handle(), 1);
      size = static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), 1));
      if (!careful && size > 0 && (text[0] == '{' || text[0] == '[')) {
        (void)sqlite3_reset(type_of->handle());
        if (auto b = type_of->bind(1, static_cast<std::int64_t>(sqlite3_column_int64(row.handle(), 3))); !b) return b.error();
        auto typed = type_of->first_row();
        if (!typed) return typed.error();
        auto type = type_of->opt_text(0);
        if (!type) return type.error();
        if (!*type || **type != "text") text = nullptr;
      }
    }
    if (text && !page_blank(text, size)) {
      if (needle) {
        std::int64_t count = count_folded(text, size, *needle);
        if (count == 0) return true;
        auto id = row.text(0);
        if (!id) return id.error();
        out.matches.push_back(TurnCandidate{at, std::move(*id), count, std::nullopt});
        return true;
      }
      if (!key.empty() && count_folded(text, size, key) == 0) return true;
      if (auto taken = take_whole(); !taken) return taken.error();
      return true;
    }
    auto readable = row.column_type(2) == SQLITE_NULL ? html_present(row) : row.int64(2);
    if (!readable) return readable.error();
    if (*readable == 0) return true;
    if (auto taken = take_whole(); !taken) return taken.error();
    return true;
  });
}

int stop_when_dropped(void* dropped) { return (*static_cast<const std::function<bool()>*>(dropped))() ? 1 : 0; }

}  // namespace

Result<TurnCandidates> find_turns_in_thread(const ReadStore& store, const std::string& thread_id,
                                            const std::string& query, const std::function<bool()>& dropped) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  if (dropped) sqlite3_progress_handler(db->handle(), 1000, &stop_when_dropped, const_cast<std::function<bool()>*>(&dropped));
  std::optional<Transaction> tx;
  auto begun = Transaction::begin(*db);
  if (!begun) return db_fail(begun.error());
  tx.emplace(std::move(*begun));
  const std::optional<std::string> needle = ascii_needle(query);
  const std::string key = turn_search_filter_key(query);
  FindPass found;
  auto pass = [&](const char* sql, bool careful) {
    return find_pass(*db, sql, careful, thread_id, needle, key, found);
  };
  if (dropped && dropped()) return fail(kFindDropped);
  // The HTML is asked for only where the text is blank: most turns never need it read.
  auto listed = pass(R"sql(SELECT id,
        CASE WHEN content_raw_json IS NOT NULL AND content_raw_json <> ''
             THEN turn_text(content_raw_json) END,
        NULL, rowid
      FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC)sql",
                     false);
  if (!listed && listed.error().kind == DbError::Kind::Sqlite &&
      db_error_text(listed.error()).find("malformed JSON") != std::string::npos) {
    listed = pass(R"sql(SELECT id,
        CASE WHEN json_valid(content_raw_json) AND json_type(content_raw_json, '$.text') = 'text'
             THEN json_extract(content_raw_json, '$.text') END,
        COALESCE(content_rendered_html, '') <> ''
          OR (content_raw_json IS NOT NULL AND content_raw_json <> '' AND NOT json_valid(content_raw_json)),
        rowid
      FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC)sql",
                  true);
  }
  if (!listed) return fail(dropped && dropped() ? std::string(kFindDropped) : db_error_text(listed.error()));
  TurnCandidates& out = found.out;
  const std::vector<std::size_t>& whole = found.whole;
  out.total = found.index;
  if (!whole.empty()) {
    auto one = db->prepare(std::string("SELECT ") + kTurnRecordColumns + " FROM turns WHERE id = ?1 AND thread_id = ?2");
    if (!one) return db_fail(one.error());
    for (std::size_t at : whole) {
      if (dropped && dropped()) return fail(kFindDropped);
      auto& match = out.matches[at];
      sqlite3_reset(one->handle());
      if (auto b = one->bind_all(match.id, thread_id); !b) return db_fail(b.error());
      auto row = one->step();
      if (!row) return db_fail(row.error());
      if (!*row) return fail(kTurnNotFound);
      auto turn = turn_from_row(*one);
      if (!turn) return db_fail(turn.error());
      match.turn = std::move(*turn);
    }
  }
  if (dropped && dropped()) return fail(kFindDropped);
  return out;
}

Json result_form(const TurnPage& page) {
  Json j = Json::object();
  j["total"] = page.total;
  j["start"] = page.start;
  j["turns"] = result_form(page.turns);
  return j;
}

Json answer_form(const TurnCandidates& found) {
  TextBytes out;
  // An id, a count and their keys are under 100 bytes.
  out.reserve(found.matches.size() * 100 + 64);
  put(out, "{\"total\":");
  put_int(out, found.total);
  put(out, ",\"matches\":[");
  for (std::size_t i = 0; i < found.matches.size(); ++i) {
    const auto& match = found.matches[i];
    put(out, i == 0 ? "{\"index\":" : ",{\"index\":");
    put_int(out, match.index);
    if (match.count) {
      put(out, ",\"id\":");
      put_json_string(out, match.id);
      put(out, ",\"count\":");
      put_int(out, *match.count);
    } else if (match.turn) {
      put(out, ",\"turn\":");
      put(out, dump_compact(result_form(*match.turn)));
    }
    out.push_back('}');
  }
  put(out, "]}");
  return json_text_answer(std::move(out));
}

Result<TurnRecord> append_local_turn(const std::filesystem::path& db_path, const std::string& thread_id, const std::string& role,
                                     const std::string& plain_text,
                                     const std::optional<std::vector<BridgeAttachmentInput>>& attachments,
                                     const std::optional<std::string>& attempt_id,
                                     const std::optional<std::string>& sync_state) {
  if (blank(thread_id) || blank(role)) return fail("thread_id and role are required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  std::string trimmed_role = trim_unicode(role);
  std::string text = trim_unicode(plain_text);
  auto ms = now_ms();
  if (!ms) return fail(ms.error());
  std::string html = plain_text_to_html(text);

  bool images = false;
  // Sorted keys throughout: attachments, attemptId, syncState, text; dataUrl, mimeType, name.
  Json list = Json::array();
  if (attachments) {
    for (const auto& a : *attachments) {
      if (a.mime_type.rfind("image/", 0) == 0) images = true;
      Json item = Json::object();
      item["dataUrl"] = a.data_url;
      item["mimeType"] = a.mime_type;
      item["name"] = a.name;
      list.push_back(std::move(item));
    }
  }
  std::string state = sync_state.value_or("provider_pending");
  Json raw = Json::object();
  raw["attachments"] = std::move(list);
  raw["attemptId"] = attempt_id.value_or("");
  raw["syncState"] = state;
  raw["text"] = text;

  TurnRecord r;
  r.id = stable_turn_id(thread_id, trimmed_role, *ms, html);
  r.thread_id = thread_id;
  r.role = trimmed_role;
  r.content_rendered_html = html;
  r.content_raw_json = dump_compact(raw);
  r.created_at = *ms;
  r.has_images = images ? 1 : 0;
  r.has_artifacts = 0;

  if (auto found = require_thread(*db, thread_id); !found) return std::move(found).take_error();
  auto ins = insert_turn(*db, TurnRow{r, attempt_id, state, std::nullopt});
  if (!ins) return db_fail(ins.error());
  // A second statement on purpose: a failure here leaves the turn stored.
  auto touch = db->run("UPDATE threads SET last_updated = ?1 WHERE id = ?2", *ms, thread_id);
  if (!touch) return db_fail(touch.error());
  return r;
}

Status update_turn_text(const std::filesystem::path& db_path, const std::string& turn_id, const std::string& text) {
  if (blank(turn_id)) return fail("turn_id is required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  std::string new_text = trim_unicode(text);
  std::string html = plain_text_to_html(new_text);

  auto st = db->prepare("SELECT content_raw_json FROM turns WHERE id = ?1");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, turn_id); !b) return db_fail(b.error());
  auto row = st->step();
  if (!row) return db_fail(row.error());
  if (!*row) return fail(kTurnNotFound);
  Json raw = Json::object();
  {
    // Every writer stores an object; anything else (no raw JSON at all, a value that is no
    // text, text that is not JSON) starts afresh rather than refusing the user's edit.
    Json parsed;
    if (st->column_type(0) == SQLITE_TEXT) {
      auto stored = st->text(0);
      if (!stored) return db_fail(stored.error());
      parsed = Json::parse(*stored, nullptr, false);
    }
    if (!parsed.is_discarded() && parsed.is_object()) raw = std::move(parsed);
  }
  st = Stmt();
  raw["text"] = new_text;
  auto upd = db->run("UPDATE turns SET content_raw_json = ?1, content_rendered_html = ?2 WHERE id = ?3",
                     dump_compact(sorted_keys(raw)), html, turn_id);
  if (!upd) return db_fail(upd.error());
  return require_changed(*db, kTurnNotFound);
}

Result<std::int64_t> get_committed_turn_count(const ReadStore& store, const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  bool claude = false;
  // Any failure to read the service counts as "not Claude".
  if (auto service = single_text(*db, "SELECT service FROM threads WHERE id = ?1", thread_id)) {
    claude = *service == "claude";
  }
  return to_result(single_int64(*db,
                                "SELECT COUNT(*) FROM turns WHERE thread_id = ?1 AND (sync_state IN "
                                "('provider_confirmed', 'provider_imported') OR (?2 = 1 AND sync_state = "
                                "'provider_pending'))",
                                thread_id, static_cast<std::int64_t>(claude ? 1 : 0)));
}

}  // namespace orv

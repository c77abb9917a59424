#include "core/threads.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/clock.hpp"
#include "core/json_answer.hpp"
#include "core/json_text_bytes.hpp"
#include "core/local_store.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// Tries of a taken placeholder before the constraint error is answered.
constexpr int kPlaceholderTries = 1000;

Status set_flag(const std::filesystem::path& db_path, const char* column, const std::string& thread_id, bool on) {
  if (blank(thread_id)) return fail("thread_id is required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  // The column name is one of two constants.
  auto r = db->run(std::string("UPDATE threads SET ") + column + " = ?1 WHERE id = ?2",
                   static_cast<std::int64_t>(on ? 1 : 0), thread_id);
  if (!r) return db_fail(r.error());
  return require_changed(*db, kThreadNotFound);
}

// A text column as dump_compact writes the string: as it stands when nothing in it needs
// escaping or replacing, else through the JSON library's own writer.
void put_text_column(TextBytes& out, sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
  put_json_string(out, p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view());
}

// The keys of ThreadRecord's result form, each with its separator, in the columns' order.
constexpr const char* kThreadKeys[] = {
    "{\"id\":", ",\"service\":", ",\"remote_thread_id\":", ",\"title\":", ",\"last_updated\":",
    ",\"origin_kind\":", ",\"project_name\":", ",\"summarizer_thread_id\":", ",\"workspace_id\":",
    ",\"workspace_name\":", ",\"workspace_origin\":", ",\"user_titled\":", ",\"is_deleted\":",
    ",\"user_hidden\":"};
static_assert(std::size(kThreadKeys) == kThreadColumns.size(), "a thread column without its key");
// The one number column, the first that may be NULL and the first of the flags, where the
// columns' list has them.
constexpr int kLastUpdatedColumn = 4;
constexpr int kFirstOptionalColumn = 6;
constexpr int kFirstFlagColumn = 11;
static_assert(std::string_view(kThreadColumns.columns[kLastUpdatedColumn].sql) == "last_updated");
static_assert(std::string_view(kThreadColumns.columns[kFirstOptionalColumn].sql) == "project_name");
static_assert(std::string_view(kThreadColumns.columns[kFirstFlagColumn].sql) == "user_titled");
static_assert(kThreadColumns.size() - kFirstFlagColumn == 3, "flags: user_titled, is_deleted, user_hidden");

// The row's ThreadRecord in its result form, appended as the compact text dump_compact writes,
// straight from the columns (no record or Json is built); thread_from_row's error otherwise.
DbStatus append_thread_result_text(TextBytes& out, const Stmt& row) {
  sqlite3_stmt* st = row.handle();
  // A column that does not read as the record's is answered as the record reader answers it.
  for (int i = 0; i < kFirstFlagColumn; ++i) {
    const int type = sqlite3_column_type(st, i);
    const bool fits = i == kLastUpdatedColumn
                          ? type == SQLITE_INTEGER
                          : type == SQLITE_TEXT || (i >= kFirstOptionalColumn && type == SQLITE_NULL);
    if (!fits) {
      auto r = thread_from_row(row);
      if (!r) return r.error();
      std::string text = dump_compact(result_form(*r));
      put(out, text.data(), text.size());
      return db_ok();
    }
  }
  for (int i = 0; i < static_cast<int>(kThreadColumns.size()); ++i) {
    put(out, kThreadKeys[i]);
    if (i == kLastUpdatedColumn) {
      put_int(out, sqlite3_column_int64(st, i));
    } else if (i >= kFirstFlagColumn) {
      // A flag that does not read as a 32-bit integer counts as clear.
      const auto v = sqlite3_column_int64(st, i);
      const bool set = sqlite3_column_type(st, i) == SQLITE_INTEGER && v != 0 && v >= INT32_MIN && v <= INT32_MAX;
      put(out, set ? "true" : "false");
    } else if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      put(out, "null");
    } else {
      put_text_column(out, st, i);
    }
  }
  out.push_back('}');
  return db_ok();
}

// A fresh buffer of megabytes costs a page fault per 4 KB as it is first written, and each
// fault is dear on a virtual machine: asked for in large pages and taken in at once, it costs
// a few. Only advice: where the system declines, the buffer fills page by page as before.
void prepare_fresh_memory(void* start, std::size_t size) {
#if defined(__linux__)
  constexpr std::uintptr_t kLarge = 2u << 20;
  auto from = (reinterpret_cast<std::uintptr_t>(start) + kLarge - 1) & ~(kLarge - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kLarge - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  from = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  to = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
#if defined(MADV_POPULATE_WRITE)
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
#else
  (void)start;
  (void)size;
#endif
}

// The list's rows as its JSON text into `text`, handed to `full` whenever it holds `piece` bytes
// or more.
template <class Full>
DbStatus write_thread_list(Stmt& st, TextBytes& text, std::size_t piece, Full full) {
  text.push_back('[');
  bool first = true;
  auto listed = each_row(st, [&](const Stmt& row) -> DbResult<bool> {
    if (!std::exchange(first, false)) text.push_back(',');
    if (auto put = append_thread_result_text(text, row); !put) return put.error();
    if (text.size() >= piece) full();
    return true;
  });
  if (!listed) return listed.error();
  text.push_back(']');
  return db_ok();
}

// The list reads each page once, so the connection's cache need only hold a page's way down
// the trees: the default's two megabytes would all be fresh memory, taken for nothing.
void one_pass_cache(Db& db) { (void)db.exec("PRAGMA cache_size = -128"); }

}  // namespace

bool is_provider_conversation(std::string_view remote_thread_id) {
  const std::string id = trim_unicode(remote_thread_id);
  return !id.empty() && !id.starts_with(kPlaceholderRemotePrefix);
}

std::string remote_thread_local_id(std::string_view service, std::string_view remote_thread_id) {
  std::string joined;
  joined.reserve(service.size() + remote_thread_id.size() + 1);
  joined.append(service).append(":").append(remote_thread_id);
  return "thread_" + sha1_hex(joined);
}

Result<ThreadRecord> create_local_thread(const std::filesystem::path& db_path, const std::string& service,
                                         const std::optional<std::string>& title,
                                         const std::optional<std::string>& project_name) {
  if (blank(service)) return fail("service is required");
  if (service != "chatgpt" && service != "claude") return fail("service must be chatgpt or claude");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto ms = now_ms();
  if (!ms) return fail(ms.error());

  ThreadRecord r;
  r.service = service;
  r.remote_thread_id = std::string(kPlaceholderRemotePrefix) + service + "-" + std::to_string(*ms);
  r.id = remote_thread_local_id(service, r.remote_thread_id);
  std::string trimmed_title = title ? trim_unicode(*title) : std::string();
  r.title = trimmed_title.empty() ? "New Chat" : trimmed_title;
  if (project_name) {
    std::string p = trim_unicode(*project_name);
    if (!p.empty()) r.project_name = std::move(p);
  }
  r.last_updated = *ms;
  r.origin_kind = "local";
  // Two threads made in one millisecond would share the placeholder: the later one takes the
  // next free suffix instead of failing.
  const std::string base = r.remote_thread_id;
  for (int n = 1;; ++n) {
    if (n > 1) r.remote_thread_id = base + "-" + std::to_string(n);
    r.id = remote_thread_local_id(service, r.remote_thread_id);
    auto ins = db->run(
        "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind, "
        "project_name) VALUES (?1, ?2, ?3, ?4, ?5, 'local', ?6)",
        r.id, r.service, r.remote_thread_id, r.title, r.last_updated, r.project_name);
    if (ins) return r;
    const int code = ins.error().extended_code;
    bool clash = ins.error().kind == DbError::Kind::Sqlite &&
                 (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY);
    if (!clash || n >= kPlaceholderTries) return db_fail(ins.error());
  }
}

Result<ThreadRecord> rename_thread(const std::filesystem::path& db_path, const std::string& thread_id, const std::string& title) {
  if (blank(thread_id) || blank(title)) return fail("thread_id and title are required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto ms = now_ms();
  if (!ms) return fail(ms.error());
  auto upd = db->run("UPDATE threads SET title = ?1, last_updated = ?2 WHERE id = ?3",
                     trim_unicode(title), *ms, thread_id);
  if (!upd) return db_fail(upd.error());
  if (auto found = require_changed(*db, kThreadNotFound); !found) return std::move(found).take_error();
  auto st = db->prepare(std::string("SELECT ") + kThreadRecordColumns + " FROM threads WHERE id = ?1");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  if (auto row = st->first_row(); !row) return db_fail(row.error());
  return to_result(thread_from_row(*st));
}

Status set_thread_hidden(const std::filesystem::path& db_path, const std::string& thread_id, bool hidden) {
  return set_flag(db_path, "user_hidden", thread_id, hidden);
}

Status set_thread_deleted(const std::filesystem::path& db_path, const std::string& thread_id, bool deleted) {
  return set_flag(db_path, "is_deleted", thread_id, deleted);
}

static const std::string kListThreadsSql =
    std::string("SELECT ") + kThreadRecordColumns + " FROM threads ORDER BY last_updated DESC, id DESC";

Result<std::vector<ThreadRecord>> list_cached_threads(const ReadStore& store) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = db->prepare(kListThreadsSql);
  if (!st) return db_fail(st.error());
  return to_result(collect_rows<ThreadRecord>(*st, thread_from_row));
}

Result<Json> list_cached_threads_answer(const ReadStore& store) {
  // A typical row's text is 300 to 450 bytes: room for all of them at once, so the text is
  // not copied again and again as it grows.
  constexpr std::size_t kRowBytes = 480;
  auto db = store.open();
  if (!db) return db_fail(db.error());
  one_pass_cache(*db);
  auto count = single_int64(*db, "SELECT count(*) FROM threads");
  if (!count) return db_fail(count.error());
  auto st = db->prepare(kListThreadsSql);
  if (!st) return db_fail(st.error());
  Json::binary_t::container_type text;
  text.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)) * kRowBytes + 2);
  prepare_fresh_memory(text.data(), text.capacity());
  if (auto listed = write_thread_list(*st, text, SIZE_MAX, [] {}); !listed) return db_fail(listed.error());
  return json_text_answer(std::move(text));
}

Status write_cached_threads_text(const ReadStore& store, AnswerTextStream& out) {
  constexpr std::size_t kPiece = 64 * 1024;
  auto db = store.open();
  if (!db) return db_fail(db.error());
  one_pass_cache(*db);
  auto st = db->prepare(kListThreadsSql);
  if (!st) return db_fail(st.error());
  struct Ending {
    AnswerTextStream& out;
    bool written = false;
    bool complete = false;
    ~Ending() {
      if (written) out.end(complete);
    }
  } ending{out};
  TextBytes text;
  text.reserve(kPiece + kPiece / 4);
  auto send = [&] {
    out.write(reinterpret_cast<const char*>(text.data()), text.size());
    ending.written = true;
    text.clear();
  };
  if (auto listed = write_thread_list(*st, text, kPiece, send); !listed) return db_fail(listed.error());
  send();
  ending.complete = true;
  return ok_status();
}

Status delete_thread_local_copy(const std::filesystem::path& db_path, const std::string& thread_id) {
  if (blank(thread_id)) return fail("thread_id is required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return db_fail(tx.error());
  // Foreign keys are not enforced, so every dependent table is cleared by hand. Send
  // attempts, audits, archived artifacts and dismissals stay.
  for (const char* sql : {"DELETE FROM turns WHERE thread_id = ?1",
                          "DELETE FROM memories WHERE thread_id = ?1",
                          "DELETE FROM thread_remote_chain WHERE thread_id = ?1",
                          "DELETE FROM summaries WHERE thread_id = ?1",
                          "DELETE FROM threads WHERE id = ?1"}) {
    if (auto r = db->run(sql, thread_id); !r) return db_fail(r.error());  // rolled back
  }
  if (auto c = tx->commit(); !c) return db_fail(c.error());
  return ok_status();
}

Result<ThreadRecord> upsert_cached_thread_metadata(const std::filesystem::path& db_path, const std::string& service,
                                                   const std::string& remote_thread_id,
                                                   const std::string& title) {
  if (blank(service) || blank(remote_thread_id) || blank(title)) {
    return fail("service, remote_thread_id, and title are required");
  }
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  ThreadRecord r;
  r.id = remote_thread_local_id(service, remote_thread_id);
  auto ms = now_ms();
  if (!ms) return fail(ms.error());
  r.service = service;
  r.remote_thread_id = remote_thread_id;
  r.title = title;
  r.last_updated = *ms;
  r.origin_kind = "imported";
  // A title the user chose, or a placeholder arriving over a real one, keeps the stored title.
  auto up = db->run(
      "INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'imported') "
      "ON CONFLICT(service, remote_thread_id) DO UPDATE SET "
      "last_updated = excluded.last_updated, "
      "title = CASE WHEN threads.user_titled = 1 OR excluded.title LIKE 'Cached thread %' "
      "THEN threads.title ELSE excluded.title END",
      r.id, r.service, r.remote_thread_id, r.title, r.last_updated);
  if (!up) return db_fail(up.error());
  return r;
}

Result<std::vector<std::string>> get_thread_chain(const ReadStore& store, const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = db->prepare(
      "SELECT remote_thread_id FROM thread_remote_chain WHERE thread_id = ?1 ORDER BY position ASC");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  return to_result(collect_rows<std::string>(*st, [](const Stmt& s) { return s.text(0); }));
}

Result<std::optional<std::string>> get_chain_original_conversation(const ReadStore& store, const std::string& thread_id) {
  return read_text_for_key(store,
                           "SELECT remote_thread_id FROM thread_remote_chain WHERE thread_id = ?1 "
                           "ORDER BY position ASC LIMIT 1",
                           thread_id);
}

}  // namespace orv

#include "core/threads.hpp"

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// Tries of a taken placeholder before the constraint error is answered.
constexpr int kPlaceholderTries = 1000;

constexpr const char* kThreadColumns =
    "id, service, remote_thread_id, title, last_updated, origin_kind, project_name, "
    "summarizer_thread_id, workspace_id, workspace_name, workspace_origin, user_titled, "
    "is_deleted, user_hidden";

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

}  // namespace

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
  r.remote_thread_id = "local-" + service + "-" + std::to_string(*ms);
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
  auto st = db->prepare(std::string("SELECT ") + kThreadColumns + " FROM threads WHERE id = ?1");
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

Result<std::vector<ThreadRecord>> list_cached_threads(const std::filesystem::path& db_path) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto st = db->prepare(std::string("SELECT ") + kThreadColumns +
                        " FROM threads ORDER BY last_updated DESC, id DESC");
  if (!st) return db_fail(st.error());
  return to_result(collect_rows<ThreadRecord>(*st, thread_from_row));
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

Result<std::vector<std::string>> get_thread_chain(const std::filesystem::path& db_path, const std::string& thread_id) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto st = db->prepare(
      "SELECT remote_thread_id FROM thread_remote_chain WHERE thread_id = ?1 ORDER BY position ASC");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  return to_result(collect_rows<std::string>(*st, [](const Stmt& s) { return s.text(0); }));
}

Result<std::optional<std::string>> get_chain_original_conversation(const std::filesystem::path& db_path, const std::string& thread_id) {
  return read_text_for_key(db_path,
                           "SELECT remote_thread_id FROM thread_remote_chain WHERE thread_id = ?1 "
                           "ORDER BY position ASC LIMIT 1",
                           thread_id);
}

}  // namespace orv

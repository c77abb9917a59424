#include "core/turns.hpp"

#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

}  // namespace

Result<std::vector<TurnRecord>> list_turns_for_thread(const std::filesystem::path& db_path, const std::string& thread_id) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto st = db->prepare(
      "SELECT id, thread_id, role, content_rendered_html, content_raw_json, artifact_type, "
      "artifact_source, created_at, has_images, has_artifacts, provider_created_at "
      "FROM turns WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  return to_result(collect_rows<TurnRecord>(*st, turn_from_row));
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

  auto ins = db->run(
      "INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, "
      "artifact_type, artifact_source, created_at, has_images, has_artifacts, attempt_id, "
      "sync_state) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, ?7, 0, ?8, ?9)",
      r.id, r.thread_id, r.role, r.content_rendered_html, r.content_raw_json, r.created_at,
      r.has_images, attempt_id, state);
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
  Json raw = Json::object();
  if (*row) {
    auto stored = st->text(0);
    if (!stored) return db_fail(stored.error());
    Json parsed = Json::parse(*stored, nullptr, false);
    // Every writer stores an object; anything else (or text that is not JSON) starts afresh.
    if (!parsed.is_discarded() && parsed.is_object()) raw = std::move(parsed);
  }
  st = Stmt();
  raw["text"] = new_text;
  auto upd = db->run("UPDATE turns SET content_raw_json = ?1, content_rendered_html = ?2 WHERE id = ?3",
                     dump_compact(sorted_keys(raw)), html, turn_id);
  if (!upd) return db_fail(upd.error());
  return ok_status();
}

Result<std::int64_t> get_committed_turn_count(const std::filesystem::path& db_path, const std::string& thread_id) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  bool claude = false;
  // Any failure to read the service counts as "not Claude".
  if (auto st = db->prepare("SELECT service FROM threads WHERE id = ?1"); st) {
    if (st->bind(1, thread_id) && st->first_row()) {
      auto service = st->text(0);
      claude = service && *service == "claude";
    }
  }
  auto st = db->prepare(
      "SELECT COUNT(*) FROM turns WHERE thread_id = ?1 AND (sync_state IN "
      "('provider_confirmed', 'provider_imported') OR (?2 = 1 AND sync_state = 'provider_pending'))");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(thread_id, static_cast<std::int64_t>(claude ? 1 : 0)); !b) {
    return db_fail(b.error());
  }
  if (auto row = st->first_row(); !row) return db_fail(row.error());
  return to_result(st->int64(0));
}

}  // namespace orv

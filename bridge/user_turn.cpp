/*
 * Stores a user's message as a turn, links it to its send attempt and moves the thread's time on;
 * it can also put that time back before a turn is withdrawn, and read plain text from a stored
 * turn. An append validates, reads the clock, builds the record, then writes turn, attempt and
 * thread in that order. No transaction is opened here, so an error return can leave earlier writes
 * in place.
 */
#include "bridge/user_turn.hpp"

#include "bridge/attempts.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/json.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/turn_rows.hpp"

namespace orv {

namespace {

// Exact bytes: "Image/png" or "image" alone is no image.
bool has_image_attachment(const std::optional<std::vector<BridgeAttachmentInput>>& attachments) {
  if (!attachments) return false;
  for (const auto& a : *attachments) {
    // A backward search from position 0 can match only at the start, so this is a prefix test and
    // application/image+png fails it.
    if (a.mime_type.rfind("image/", 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Needs no database, so a refusal leaves nothing behind. Text made only of Unicode blanks counts
// as missing; the service is not checked.
Status check_provider_user_turn(const ProviderUserTurnInput& input) {
  if (blank(input.thread_id) || blank(input.role) || blank(input.attempt_id)) {
    return fail("thread_id, role, and attempt_id are required");
  }
  return ok_status();
}

std::string user_turn_raw_json(const std::optional<std::vector<BridgeAttachmentInput>>& attachments,
                               const std::string& attempt_id, const std::string& sync_state,
                               const std::string& text) {
  // Built even when attachments is unset, so the key is there with an empty array instead of
  // missing.
  Json list = Json::array();
  if (attachments) {
    for (const auto& a : *attachments) {
      Json item = Json::object();
      item["dataUrl"] = a.data_url;
      item["mimeType"] = a.mime_type;
      item["name"] = a.name;
      list.push_back(std::move(item));
    }
  }
  Json raw = Json::object();
  raw["attachments"] = std::move(list);
  raw["attemptId"] = attempt_id;
  raw["syncState"] = sync_state;
  raw["text"] = text;
  return dump_compact(raw);
}

Result<TurnRecord> append_provider_user_turn(Db& db, const ProviderUserTurnInput& input,
                                             const std::function<Result<std::int64_t>()>& clock) {
  if (auto c = check_provider_user_turn(input); !c) return std::move(c).take_error();
  std::string role = trim_unicode(input.role);
  std::string text = trim_unicode(input.plain_text);
  std::string attempt_id = trim_unicode(input.attempt_id);
  std::string sync_state = "provider_pending";
  if (input.sync_state && !blank(*input.sync_state)) sync_state = trim_unicode(*input.sync_state);

  // Read once, because the id, created_at and the thread's last_updated must share one value;
  // restore_thread_time_before_withdraw compares the last two.
  auto now = clock();
  if (!now) return fail(now.error());

  TurnRecord r;
  r.content_rendered_html = plain_text_to_html(text);
  r.content_raw_json = user_turn_raw_json(input.attachments, attempt_id, sync_state, text);
  // The thread id as sent, blanks and all: the same id the import derives for this turn.
  r.id = stable_turn_id(input.thread_id, role, *now, *r.content_rendered_html);
  r.thread_id = input.thread_id;
  r.role = role;
  r.created_at = *now;
  r.has_images = has_image_attachment(input.attachments) ? 1 : 0;
  r.has_artifacts = 0;

  // Comes before the first write, so an unknown thread leaves neither a turn nor an attempt.
  if (auto found = require_thread(db, input.thread_id); !found) return std::move(found).take_error();
  auto inserted = insert_turn(db, TurnRow{r, attempt_id, sync_state, std::nullopt});
  if (!inserted) return db_fail(inserted.error());

  // Runs after the insert, so a repeated turn id fails before an existing attempt could be
  // relinked.
  if (auto up = upsert_send_attempt(db, attempt_id, input.thread_id, input.service, std::nullopt,
                                    r.id, SendAttemptStatus::local_pending);
      !up) {
    return std::move(up).take_error();
  }

  auto touched = db.run("UPDATE threads SET last_updated = ?2 WHERE id = ?1", input.thread_id, *now);
  if (!touched) return db_fail(touched.error());

  say("[provider-bridge] linked local user turn " + r.id + " to attempt " + attempt_id);
  return r;
}

// Must run while the turn is still stored, as its created_at is read from the row. Changes the
// thread only if its time still equals that value, so a later update is kept. The newest other
// turn gives the new time, else the placeholder's milliseconds, else nothing changes. In
// local-chatgpt-1700000000123-2 the digits start at 6 + 7 + 2 = 15, and the cast stops at the next
// dash; a result of 0 counts as no time.
DbStatus restore_thread_time_before_withdraw(Db& db, const std::string& thread_id, const std::string& turn_id) {
  // The placeholder is "local-<service>-<ms>", maybe with "-<n>" after: the cast reads the ms.
  static const std::string sql = fill(
      "UPDATE threads SET last_updated = COALESCE("
      "(SELECT MAX(created_at) FROM turns WHERE thread_id = ?1 AND id <> ?2), "
      "CASE WHEN remote_thread_id LIKE '{}' || service || '-%' THEN "
      "NULLIF(CAST(substr(remote_thread_id, {} + length(service) + 2) AS INTEGER), 0) END, "
      "last_updated) "
      "WHERE id = ?1 AND last_updated = (SELECT created_at FROM turns WHERE id = ?2 AND thread_id = ?1)",
      {std::string(kPlaceholderRemotePrefix), std::to_string(kPlaceholderRemotePrefix.size())});
  return db.run(sql, thread_id, turn_id);
}

std::string stored_turn_text(const std::optional<std::string>& content_raw_json,
                             const std::optional<std::string>& artifact_source,
                             const std::optional<std::string>& content_rendered_html) {
  if (content_raw_json) {
    // The false turns a parse error into a discarded value instead of an exception, so a damaged
    // row still falls through to the other sources.
    Json parsed = Json::parse(*content_raw_json, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      auto it = parsed.find("text");
      if (it != parsed.end() && it->is_string()) {
        std::string text = trim_unicode(it->get_ref<const std::string&>());
        if (!text.empty()) return text;
      }
    }
  }
  if (artifact_source) {
    std::string source = trim_unicode(*artifact_source);
    if (!source.empty()) return source;
  }
  if (content_rendered_html) return trim_unicode(decode_html_entities(*content_rendered_html));
  return {};
}

std::string turn_plain_text(const TurnRecord& turn) {
  return stored_turn_text(turn.content_raw_json, turn.artifact_source, turn.content_rendered_html);
}

}  // namespace orv

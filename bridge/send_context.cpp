#include "bridge/send_context.hpp"

#include "bridge/user_turn.hpp"

namespace orv {

DbResult<ThreadRemoteBinding> load_thread_remote_binding(Db& db, const std::string& thread_id) {
  auto st = db.prepare("SELECT remote_thread_id, origin_kind FROM threads WHERE id = ?1");
  if (!st) return st.error();
  if (auto b = st->bind(1, thread_id); !b) return b.error();
  if (auto r = st->first_row(); !r) return r.error();
  auto remote = st->text(0);
  if (!remote) return remote.error();
  auto origin = st->text(1);
  if (!origin) return origin.error();
  return ThreadRemoteBinding{std::move(*remote), std::move(*origin)};
}

Result<std::vector<std::string>> load_known_assistant_texts(Db& db, const std::string& thread_id) {
  auto st = db.prepare(
      "SELECT content_raw_json, content_rendered_html, artifact_source FROM turns "
      "WHERE thread_id = ?1 AND role = 'assistant' "
      "ORDER BY created_at DESC, id DESC LIMIT ?2");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(thread_id, KNOWN_ASSISTANT_TEXT_LIMIT); !b) return db_fail(b.error());
  std::vector<std::string> texts;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) return texts;
    auto raw = st->opt_text(0);
    if (!raw) return db_fail(raw.error());
    auto html = st->opt_text(1);
    if (!html) return db_fail(html.error());
    auto source = st->opt_text(2);
    if (!source) return db_fail(source.error());
    std::string text = stored_turn_text(*raw, *source, *html);
    if (!text.empty()) texts.push_back(std::move(text));
  }
}

}  // namespace orv

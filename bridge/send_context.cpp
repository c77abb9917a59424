#include "bridge/send_context.hpp"

#include "bridge/user_turn.hpp"
#include "core/rows.hpp"

namespace orv {

DbResult<ThreadRemoteBinding> load_thread_remote_binding(Db& db, const std::string& thread_id) {
  auto st = first_row(db, "SELECT remote_thread_id, origin_kind FROM threads WHERE id = ?1", thread_id);
  if (!st) return st.error();
  Columns c(*st);
  ThreadRemoteBinding binding{c.text(0), c.text(1)};
  return c.done(std::move(binding));
}

Result<std::vector<std::string>> load_known_assistant_texts(Db& db, const std::string& thread_id) {
  auto st = bound_query(db,
                        "SELECT content_raw_json, content_rendered_html, artifact_source FROM turns "
                        "WHERE thread_id = ?1 AND role = 'assistant' "
                        "ORDER BY created_at DESC, id DESC LIMIT ?2",
                        thread_id, KNOWN_ASSISTANT_TEXT_LIMIT);
  if (!st) return db_fail(st.error());
  std::vector<std::string> texts;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    Columns c(row);
    auto raw = c.opt_text(0);
    auto html = c.opt_text(1);
    auto source = c.opt_text(2);
    if (c.error()) return *c.error();
    std::string text = stored_turn_text(raw, source, html);
    if (!text.empty()) texts.push_back(std::move(text));
    return true;
  });
  if (!read) return db_fail(read.error());
  return texts;
}

}  // namespace orv

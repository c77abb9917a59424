/*
 * Reads a thread's stored remote id, from which a send chooses between continuing that
 * conversation and starting a new chat.
 */
#include "bridge/send_context.hpp"

#include "core/rows.hpp"

namespace orv {

DbResult<ThreadRemoteBinding> load_thread_remote_binding(Db& db, const std::string& thread_id) {
  auto st = first_row(db, "SELECT remote_thread_id, origin_kind FROM threads WHERE id = ?1", thread_id);
  // A missing row also leaves here, as NoRows, which read_target turns into a new chat instead of
  // a failure.
  if (!st) return st.error();
  Columns c(*st);
  ThreadRemoteBinding binding{c.text(0), c.text(1)};
  return c.done(std::move(binding));
}

}  // namespace orv

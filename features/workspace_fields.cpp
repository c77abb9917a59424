/*
 * Reads and writes three text columns on a thread's row, and announces the end of an assignment
 * with a log line and an event. The scope from caller_service_scope is meant for the only_service
 * argument of the calls that act on a thread. Each setter checks its arguments and passes a fixed
 * UPDATE to write_column, which opens the store, checks the service when one is given, and writes.
 * workspace_assignment_done shares that service check but stores nothing.
 */
#include "features/workspace_fields.hpp"

#include <cstdio>

#include "commands/events.hpp"
#include "commands/providers.hpp"
#include "core/console.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// The thread must exist and be of the service.
Status check_thread_service(Db& db, const std::string& thread_id, const std::string& service) {
  auto stored = read_text_for_key(db, "SELECT service FROM threads WHERE id = ?1", thread_id);
  if (!stored) return db_fail(stored.error());
  // An id no thread has yields an empty optional, which equals no service, so it is refused like a
  // thread of another service.
  if (*stored == service) return ok_status();
  return fail(fill("thread {} is not a {} thread", {thread_id, service}));
}

// The statement is one of three constants; the value and the id are bound.
Status write_column(const std::filesystem::path& db_path, const char* sql,
                    const std::string& thread_id, const std::string& value,
                    const std::optional<std::string>& only_service) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  // Checked on the connection that then writes, ahead of the UPDATE, so a refusal leaves the row
  // as it was.
  if (only_service) {
    if (auto scope = check_thread_service(*db, thread_id, *only_service); !scope) return scope;
  }
  // The value binds to ?1 and the id to ?2. An UPDATE that matches no row still succeeds in
  // SQLite, hence the quiet result for an unknown id without a service.
  if (auto up = db->run(sql, value, thread_id); !up) return db_fail(up.error());
  return ok_status();
}

// A text as a quoted literal: backslash, double quote and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because as negative signed chars the UTF-8 bytes from 0x80 up would pass the test
  // for below 0x20 and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::optional<std::string>> caller_service_scope(const CallOrigin& from) {
  // An empty optional is a success that means no restriction, so a window without rights must get
  // an error instead.
  if (from.window_label == kWorkspaceLabel) return std::optional<std::string>{};
  if (auto service = service_of_window(from.window_label)) return service;
  return fail(fill("window {} may not change threads", {from.window_label}));
}

Result<std::optional<std::string>> get_workspace_id(const ReadStore& store,
                                                    const std::string& thread_id) {
  return read_text_for_key(store, "SELECT workspace_id FROM threads WHERE id = ?1", thread_id);
}

Result<std::optional<std::string>> get_workspace_name(const ReadStore& store,
                                                      const std::string& thread_id) {
  return read_text_for_key(store, "SELECT workspace_name FROM threads WHERE id = ?1", thread_id);
}

Status set_workspace_id(const std::filesystem::path& db_path, const std::string& thread_id,
                        const std::string& workspace_id,
                        const std::optional<std::string>& only_service) {
  // Comes before write_column, whose open_store may create the file. The id is only tested, not
  // trimmed, so the UPDATE looks for it as given.
  if (blank(thread_id)) return fail("thread_id is required");
  return write_column(db_path, "UPDATE threads SET workspace_id = ?1 WHERE id = ?2", thread_id,
                      workspace_id, only_service);
}

Status set_workspace_name(const std::filesystem::path& db_path, const std::string& thread_id,
                          const std::string& workspace_name,
                          const std::optional<std::string>& only_service) {
  if (blank(thread_id)) return fail("thread_id is required");
  return write_column(db_path, "UPDATE threads SET workspace_name = ?1 WHERE id = ?2", thread_id,
                      workspace_name, only_service);
}

Status set_workspace_origin(const std::filesystem::path& db_path, const std::string& thread_id,
                            const std::string& origin,
                            const std::optional<std::string>& only_service) {
  if (blank(thread_id)) return fail("thread_id is required");
  if (origin != "created" && origin != "adopted") {
    return fail("origin must be 'created' or 'adopted'");
  }
  return write_column(db_path, "UPDATE threads SET workspace_origin = ?1 WHERE id = ?2",
                      thread_id, origin, only_service);
}

std::string workspace_assignment_log_line(const std::string& thread_id,
                                          const std::string& workspace_id, bool success,
                                          const std::optional<std::string>& native_title) {
  // Only the title is quoted; the ids go in raw, so an empty workspace id leaves nothing after its
  // equals sign.
  return "[workspace] assignment done for thread " + thread_id + " workspace_id=" + workspace_id +
         " success=" + (success ? "true" : "false") +
         " native_title=" + (native_title ? "Some(" + quoted(*native_title) + ")" : "None");
}

Status workspace_assignment_done(App& app, const std::string& thread_id,
                                 const std::string& workspace_id, bool success,
                                 const std::optional<std::string>& native_title,
                                 const std::optional<std::string>& only_service) {
  // Without a service the store is not opened, and an answer for an unknown thread is logged and
  // emitted too.
  if (only_service) {
    auto db = open_store(app.database_path);
    if (!db) return db_fail(db.error());
    if (auto scope = check_thread_service(*db, thread_id, *only_service); !scope) return scope;
  }
  say(workspace_assignment_log_line(thread_id, workspace_id, success, native_title));
  emit_workspace_assignment_done(app, thread_id, workspace_id, success, native_title);
  return ok_status();
}

}  // namespace orv

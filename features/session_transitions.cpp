/*
 * Each function here opens its own database handle and turns a database error into a Result or
 * Status through db_fail. Reads go through a ReadStore and share first_text. Writes take a path,
 * open it with open_store and detect an unknown thread either before the write (require_thread) or
 * after it (require_changed). The reset is the one operation whose statements must stand or fall
 * together, so it runs them in a transaction. The page flag touches no database: a one-line script
 * is built and handed to the platform.
 */
#include "features/session_transitions.hpp"

#include "core/local_store.hpp"
#include "core/records.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// Answers the first column of the first row. No row is a success with an empty optional, so a
// caller cannot tell a missing thread from a missing value. b is bound to ?2 only when given, so
// it must be present exactly when the SQL has a second parameter.
Result<std::optional<std::string>> first_text(Db& db, const char* sql, const std::string& a,
                                              const std::optional<std::string>& b = {}) {
  auto st = db.prepare(sql);
  if (!st) return db_fail(st.error());
  if (auto r = st->bind(1, a); !r) return db_fail(r.error());
  if (b) {
    if (auto r = st->bind(2, *b); !r) return db_fail(r.error());
  }
  auto row = st->step();
  if (!row) return db_fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return to_result(st->opt_text(0));
}

// Tries of a taken placeholder before the constraint error is answered.
constexpr int kPlaceholderTries = 1000;

// The extended code tells a UNIQUE conflict from other constraint errors, such as NOT NULL, which
// another placeholder would not cure.
bool is_unique_error(const DbError& e) {
  return e.kind == DbError::Kind::Sqlite && e.extended_code == SQLITE_CONSTRAINT_UNIQUE;
}

// Looks through the threads of both services; the answer is whether step found a row.
DbResult<bool> remote_id_taken(Db& db, const std::string& remote_id) {
  auto st = db.prepare("SELECT 1 FROM threads WHERE remote_thread_id = ?1 LIMIT 1");
  if (!st) return st.error();
  if (auto b = st->bind(1, remote_id); !b) return b.error();
  return st->step();
}

}  // namespace

Result<std::optional<std::string>> get_summary(const ReadStore& store,
                                               const std::string& thread_id,
                                               const std::string& summary_type) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  return first_text(*db, "SELECT content FROM summaries WHERE thread_id = ?1 AND summary_type = ?2",
                    thread_id, summary_type);
}

Status upsert_summary(const std::filesystem::path& db_path, const std::string& thread_id,
                      const std::string& summary_type, const std::string& content,
                      std::int64_t covers_up_to_turn, const MsClock& clock) {
  // Trimming serves this test only: the id goes into the query as it was given.
  if (trim_unicode(thread_id).empty()) return fail("thread_id is required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  // The time is read before the write, so a failing clock leaves the old summary in place.
  auto ms = clock();
  if (!ms) return fail(ms.error());
  if (auto found = require_thread(*db, thread_id); !found) return found;
  // SQLite's REPLACE deletes the conflicting row and inserts a new one, so a column left out of
  // this list falls back to its default on each replacement.
  auto up = db->run(
      "INSERT OR REPLACE INTO summaries(thread_id, summary_type, content, covers_up_to_turn, "
      "updated_at)\n"
      "VALUES(?1, ?2, ?3, ?4, ?5)",
      thread_id, summary_type, content, covers_up_to_turn, *ms);
  if (!up) return db_fail(up.error());
  return ok_status();
}

Result<std::optional<std::string>> get_summarizer_thread_id(const ReadStore& store,
                                                            const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  return first_text(*db, "SELECT summarizer_thread_id FROM threads WHERE id = ?1", thread_id);
}

Status set_summarizer_thread_id(const std::filesystem::path& db_path,
                                const std::string& thread_id, const std::string& summarizer_id) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto up = db->run("UPDATE threads SET summarizer_thread_id = ?1 WHERE id = ?2", summarizer_id,
                    thread_id);
  if (!up) return db_fail(up.error());
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown thread. Writing the same value again counts as a change.
  return require_changed(*db, kThreadNotFound);
}

std::string session_placeholder(std::int64_t ms) { return "local-chatgpt-" + std::to_string(ms); }

Result<std::string> reset_thread_for_new_session(const std::filesystem::path& db_path,
                                                 const std::string& thread_id,
                                                 const MsClock& clock) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto read = clock();
  // A failing clock does not stop the reset: the base is then "local-chatgpt-0".
  const std::int64_t ms = read ? *read : 0;
  const std::string base = session_placeholder(ms);

  // tx is declared after db, so on an early return it is destroyed while the database is still
  // open.
  auto tx = Transaction::begin(*db);
  if (!tx) return db_fail(tx.error());
  if (auto found = require_thread(*db, thread_id); !found) return std::move(found).take_error();
  // This must run before the UPDATE below overwrites remote_thread_id. MAX over an empty chain is
  // NULL, so COALESCE starts it at position 0; a chain holding 0 and 1 gets 2.
  auto chained = db->run(
      std::string("INSERT OR IGNORE INTO thread_remote_chain (thread_id, remote_thread_id, service, position, "
                  "transitioned_at)\n"
                  "SELECT ?1, remote_thread_id, service,\n"
                  "COALESCE((SELECT MAX(position) + 1 FROM thread_remote_chain WHERE thread_id = ?1), 0),\n"
                  "?2\n"
                  "FROM threads\n"
                  "WHERE id = ?1 AND NOT ") + placeholder_remote_sql(),
      thread_id, ms);
  if (!chained) return db_fail(chained.error());  // rolled back

  // Two resets in one millisecond (or a thread created locally in it) would share the
  // placeholder; the later one takes the next free suffix instead of failing.
  for (int n = 1;; ++n) {
    std::string placeholder = n == 1 ? base : base + "-" + std::to_string(n);
    auto taken = remote_id_taken(*db, placeholder);
    if (!taken) return db_fail(taken.error());
    // The last try does not skip a taken name: it goes on to the UPDATE, whose constraint error
    // ends the loop.
    if (*taken && n < kPlaceholderTries) continue;
    auto up = db->run(
        "UPDATE threads SET remote_thread_id = ?2, origin_kind = 'local', user_titled = 1 "
        "WHERE id = ?1",
        thread_id, placeholder);
    if (!up) {
      // In SQLite a failed constraint undoes just this statement by default, so the transaction
      // and its chain row stay open for the next suffix.
      if (is_unique_error(up.error()) && n < kPlaceholderTries) continue;
      return db_fail(up.error());  // rolled back, the chain row with it
    }
    if (auto c = tx->commit(); !c) return db_fail(c.error());
    return placeholder;
  }
}

std::string session_transition_flag_script(bool active) {
  return std::string("window.__orvanelSessionTransitionActive = ") + (active ? "true" : "false") +
         ";";
}

Status set_session_transition_active(App& app, bool active) {
  if (!app.platform.has_window(kChatgptLabel)) return fail("ChatGPT webview not found");
  return app.platform.eval_script(kChatgptLabel, session_transition_flag_script(active));
}

}  // namespace orv

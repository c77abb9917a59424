#include "import/new_chat_join.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "bridge/reply.hpp"
#include "core/records.hpp"
#include "core/console.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"
#include "import/row_queries.hpp"
#include "import/turn_text.hpp"

namespace orv {

namespace {

// A clicked send of a New Chat that the start left waiting, with its stored message.
struct CutOffSend {
  std::string attempt_id;
  std::string thread_id;
  std::int64_t clicked_at = 0;
  std::string text;  // as compare_text reads it
};

std::string stored_text_columns() {
  return std::string("COALESCE(") + kStoredTextSql + ", ''), COALESCE(" + kStoredImagesSql + ", '[]')";
}

Result<std::vector<CutOffSend>> cut_off_new_chat_sends(Db& db, const std::string& service) {
  auto st = db.prepare(
      "SELECT a.id, a.thread_id, a.clicked_at, " + stored_text_columns() +
      " FROM send_attempts a JOIN threads t ON t.id = a.thread_id JOIN turns u ON u.id = a.local_user_turn_id "
      "WHERE t.service = ?1 AND t.origin_kind = 'local' AND " + placeholder_remote_sql("t.remote_thread_id") +
      " AND a.status = 'local_final_pending_confirmation' AND a.last_error = ?2 AND a.clicked_at IS NOT NULL");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(service, std::string(kNewChatMayHaveGoneOutText)); !b) return db_fail(b.error());
  std::vector<CutOffSend> out;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    CutOffSend s;
    std::string text, images;
    if (auto r = read_texts(row, {&s.attempt_id, &s.thread_id}); !r) return r.error();
    auto clicked = row.int64(2);
    if (!clicked) return clicked.error();
    if (auto r = read_texts(row, {&text, &images}, 3); !r) return r.error();
    s.clicked_at = *clicked;
    s.text = stored_compare_text(text, images);
    if (!s.text.empty()) out.push_back(std::move(s));
    return true;
  });
  if (!read) return db_fail(read.error());
  return out;
}

// The capture's first user message, as the import compares turns; empty when it has none.
std::string first_user_text(const std::vector<ProviderImportTurnInput>& turns) {
  for (const auto& t : turns) {
    if (trim_unicode(t.role) != "user") continue;
    std::string text = turn_compare_text(t.plain_text, captured_image_urls(t));
    if (!text.empty()) return text;
  }
  return {};
}

// The thread that holds the conversation: none, or its id and whether it is only the empty row
// a listing made.
struct Holder {
  std::string id;
  bool listed_only = false;
};

Result<std::optional<Holder>> holder_of(Db& db, const std::string& service, const std::string& remote) {
  using Answer = std::optional<Holder>;
  auto chained = find_chained_thread_id(db, service, remote);
  if (!chained) return db_fail(chained.error());
  if (*chained) return Answer(Holder{**chained, false});
  auto st = bound_query(db,
                        "SELECT id, origin_kind = 'remote_available' AND NOT EXISTS "
                        "(SELECT 1 FROM turns WHERE thread_id = threads.id) FROM threads "
                        "WHERE service = ?1 AND remote_thread_id = ?2",
                        service, remote);
  if (!st) return db_fail(st.error());
  auto row = st->step();
  if (!row) return db_fail(row.error());
  if (!*row) return Answer();
  Holder h;
  auto id = st->text(0);
  if (!id) return db_fail(id.error());
  auto listed = st->int64(1);
  if (!listed) return db_fail(listed.error());
  h.id = std::move(*id);
  h.listed_only = *listed != 0;
  return Answer(std::move(h));
}

constexpr const char* kFirstUserTurn =
    "FROM turns u WHERE u.thread_id = t.id AND u.role = 'user' ORDER BY u.created_at, u.id LIMIT 1";

// Whether a conversation other than `remote` could be the one the send made: one changed since
// the click less the slack that no thread has imported yet (its words are unknown), or one
// imported since whose first user message is the send's.
Result<bool> another_conversation_may_match(Db& db, const std::string& service, const std::string& remote,
                                            const CutOffSend& send) {
  const std::int64_t since = send.clicked_at - kNewChatJoinSlackMs;
  auto st = db.prepare(
      std::string("SELECT t.origin_kind = 'remote_available' AND NOT EXISTS (SELECT 1 FROM turns WHERE thread_id = t.id), ") +
      "(SELECT COALESCE(" + kStoredTextSql + ", '') " + kFirstUserTurn + "), "
      "(SELECT COALESCE(" + kStoredImagesSql + ", '[]') " + kFirstUserTurn + ") "
      "FROM threads t WHERE t.service = ?1 AND t.remote_thread_id != ?2 AND NOT " +
      placeholder_remote_sql("t.remote_thread_id") + " AND t.is_deleted = 0 AND t.last_updated >= ?3");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(service, remote, since); !b) return db_fail(b.error());
  bool found = false;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    auto listed = row.int64(0);
    if (!listed) return listed.error();
    std::optional<std::string> text, images;
    if (auto t = row.opt_text(1); t) text = std::move(*t); else return t.error();
    if (auto i = row.opt_text(2); i) images = std::move(*i); else return i.error();
    found = *listed != 0 ||
            (text && stored_compare_text(*text, images.value_or("[]")) == send.text);
    return !found;
  });
  if (!read) return db_fail(read.error());
  return found;
}

// The join in one transaction: the listing's empty row goes, the New Chat takes the
// conversation through the binding rule, and its send waits for this sync as a bound thread's
// would. Answers whether the binding held.
Result<bool> bind_new_chat(Db& db, const std::string& remote, const std::optional<Holder>& listed,
                           const CutOffSend& send) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return db_fail(begun.error());
  auto undo = [&db](const DbError& error) {
    (void)db.exec("ROLLBACK");
    return db_fail(error);
  };
  if (listed) {
    auto dropped = db.run("DELETE FROM threads WHERE id = ?1 AND origin_kind = 'remote_available' AND NOT EXISTS "
                          "(SELECT 1 FROM turns WHERE thread_id = ?1)",
                          listed->id);
    if (!dropped) return undo(dropped.error());
  }
  bind_local_thread(db, send.thread_id, remote);
  auto bound = single_text(db, "SELECT remote_thread_id FROM threads WHERE id = ?1", send.thread_id);
  if (!bound) return undo(bound.error());
  if (*bound != remote) {
    (void)db.exec("ROLLBACK");
    return false;
  }
  auto marked = db.run("UPDATE send_attempts SET last_error = ?2 WHERE id = ?1 AND last_error = ?3", send.attempt_id,
                       std::string(kSendMayHaveGoneOutText), std::string(kNewChatMayHaveGoneOutText));
  if (!marked) return undo(marked.error());
  if (auto committed = db.exec("COMMIT"); !committed) return undo(committed.error());
  return true;
}

}  // namespace

Result<bool> join_new_chat_send(Db& db, const ImportRequest& req) {
  // A Claude send names its conversation with its click note: it never waits unbound.
  if (req.service != "chatgpt" || !req.created_at || *req.created_at <= 0) return false;
  const std::string remote = trim_unicode(req.remote_thread_id);
  if (remote.empty()) return false;
  auto sends = cut_off_new_chat_sends(db, req.service);
  if (!sends) return std::move(sends).take_error();
  if (sends->empty()) return false;
  auto holder = holder_of(db, req.service, remote);
  if (!holder) return std::move(holder).take_error();
  if (*holder && !(*holder)->listed_only) return false;

  const std::string text = first_user_text(req.turns);
  if (text.empty()) return false;
  std::vector<const CutOffSend*> matches;
  std::unordered_set<std::string> threads;
  for (const auto& s : *sends) {
    // Text alone never joins: a conversation made before the click is another one.
    if (s.text != text || *req.created_at < s.clicked_at - kNewChatJoinSlackMs) continue;
    matches.push_back(&s);
    threads.insert(s.thread_id);
  }
  if (matches.empty()) return false;
  if (threads.size() > 1 || matches.size() > 1) {
    say("[provider-import] " + remote + " could be the conversation of " + std::to_string(matches.size()) +
        " cut-off New Chat sends; joined to none");
    return false;
  }
  const CutOffSend& send = *matches.front();
  auto other = another_conversation_may_match(db, req.service, remote, send);
  if (!other) return std::move(other).take_error();
  if (*other) {
    say("[provider-import] " + remote + " and another conversation could be the one of the cut-off send in " +
        send.thread_id + "; joined to neither");
    return false;
  }
  auto joined = bind_new_chat(db, remote, *holder, send);
  if (!joined) return std::move(joined).take_error();
  if (*joined) say("[provider-import] joined " + remote + " to the New Chat " + send.thread_id + " its send made");
  return *joined;
}

Result<std::vector<std::string>> conversations_a_new_chat_may_join(Db& db, const std::string& service) {
  std::vector<std::string> out;
  if (service != "chatgpt") return out;
  auto sends = cut_off_new_chat_sends(db, service);
  if (!sends) return std::move(sends).take_error();
  if (sends->empty()) return out;
  std::int64_t since = (*sends)[0].clicked_at;
  for (const auto& s : *sends) since = std::min(since, s.clicked_at);
  auto st = bound_query(db,
                        "SELECT remote_thread_id FROM threads WHERE service = ?1 AND origin_kind = 'remote_available' "
                        "AND is_deleted = 0 AND NOT " + placeholder_remote_sql() + " AND last_updated >= ?2 "
                        "AND NOT EXISTS (SELECT 1 FROM turns WHERE thread_id = threads.id) ORDER BY last_updated DESC",
                        service, since - kNewChatJoinSlackMs);
  if (!st) return db_fail(st.error());
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    auto id = row.text(0);
    if (!id) return id.error();
    out.push_back(std::move(*id));
    return true;
  });
  if (!read) return db_fail(read.error());
  return out;
}

}  // namespace orv

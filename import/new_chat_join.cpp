/*
 * Finds out what became of ChatGPT sends from a New Chat that were clicked but never tied to a
 * conversation. Such a send is recognised by its status together with its last_error text, so
 * changing that text is what takes it out of the waiting set. One function names the conversations
 * worth importing, an import then joins a conversation to the send whose message id it contains,
 * and a listing that reaches back far enough settles the sends found nowhere as failed. The join
 * changes its rows in one transaction, while settling uses a transaction for each send.
 */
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
#include "import/row_queries.hpp"

namespace orv {

namespace {

// A clicked send of a New Chat that the start left waiting.
struct CutOffSend {
  std::string attempt_id;
  std::string thread_id;
  std::string user_turn_id;
  // Lower bound for the search: conversations last updated before this time, less the clock slack,
  // are not considered for the send.
  std::int64_t clicked_at = 0;
  std::string sent_message_id;  // empty: the request never left, or its id was not noted
};

// The error text in the WHERE clause works as a state marker, so it must stay identical to the one
// written when the send was cut off. COALESCE turns missing ids into empty texts, which the
// callers test for.
Result<std::vector<CutOffSend>> cut_off_new_chat_sends(Db& db, const std::string& service) {
  auto st = db.prepare(
      "SELECT a.id, a.thread_id, COALESCE(a.local_user_turn_id, ''), COALESCE(a.sent_message_id, ''), a.clicked_at "
      "FROM send_attempts a JOIN threads t ON t.id = a.thread_id "
      "WHERE t.service = ?1 AND t.origin_kind = 'local' AND " + placeholder_remote_sql("t.remote_thread_id") +
      " AND a.status = 'local_final_pending_confirmation' AND a.last_error = ?2 AND a.clicked_at IS NOT NULL");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(service, std::string(kNewChatMayHaveGoneOutText)); !b) return db_fail(b.error());
  auto rows = collect_rows<CutOffSend>(*st, [](const Stmt& row) -> DbResult<CutOffSend> {
    CutOffSend s;
    if (auto r = read_texts(row, {&s.attempt_id, &s.thread_id, &s.user_turn_id, &s.sent_message_id}); !r) {
      return r.error();
    }
    auto clicked = row.int64(4);
    if (!clicked) return clicked.error();
    s.clicked_at = *clicked;
    return s;
  });
  if (!rows) return db_fail(rows.error());
  return std::move(*rows);
}

// The thread that holds the conversation: none, or its id and whether it is only the empty row
// a listing made.
struct Holder {
  std::string id;
  bool listed_only = false;
};

Result<std::optional<Holder>> holder_of(Db& db, const std::string& service, const std::string& remote) {
  using Answer = std::optional<Holder>;
  // The chained lookup goes first and its answer is never listed_only, so a conversation that
  // already belongs to a thread this way cannot be joined to a New Chat.
  auto chained = find_chained_thread_id(db, service, remote);
  if (!chained) return db_fail(chained.error());
  if (*chained) return Answer(Holder{**chained, false});
  // The second column is 1 only for a row that came from a listing and has no turns. A single
  // stored turn makes it 0, and the join is then refused.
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

// The conversations of the service listed since `since` that no thread has imported yet: any of
// them may hold a cut-off send's message.
const std::string kUnimportedListedSql =
    "FROM threads WHERE service = ?1 AND origin_kind = 'remote_available' AND is_deleted = 0 "
    "AND NOT " + placeholder_remote_sql() + " AND last_updated >= ?2 "
    "AND NOT EXISTS (SELECT 1 FROM turns WHERE thread_id = threads.id)";

// The join in one transaction: the listing's empty row goes, the New Chat takes the
// conversation through the binding rule, and its send waits for this sync as a bound thread's
// would. Answers whether the binding held.
Result<bool> bind_new_chat(Db& db, const std::string& remote, const std::optional<Holder>& listed,
                           const CutOffSend& send) {
  // Takes the write lock at the start, so no other connection can change the rows between the
  // delete, the binding and the update.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return db_fail(begun.error());
  auto undo = [&db](const DbError& error) {
    (void)db.exec("ROLLBACK");
    return db_fail(error);
  };
  if (listed) {
    // Repeats the conditions holder_of tested, because that read happened before the transaction:
    // a row that has gained turns or changed its origin since then is not deleted.
    auto dropped = db.run("DELETE FROM threads WHERE id = ?1 AND origin_kind = 'remote_available' AND NOT EXISTS "
                          "(SELECT 1 FROM turns WHERE thread_id = ?1)",
                          listed->id);
    if (!dropped) return undo(dropped.error());
  }
  bind_local_thread(db, send.thread_id, remote);
  // The binding call's outcome is judged by reading the thread back. If it does not hold this
  // conversation, the rollback also restores the listing row deleted above, and the import goes on
  // without a join.
  auto bound = single_text(db, "SELECT remote_thread_id FROM threads WHERE id = ?1", send.thread_id);
  if (!bound) return undo(bound.error());
  if (*bound != remote) {
    (void)db.exec("ROLLBACK");
    return false;
  }
  // Swapping the text takes the send out of cut_off_new_chat_sends, so a later import or listing
  // no longer treats it as unbound.
  auto marked = db.run("UPDATE send_attempts SET last_error = ?2 WHERE id = ?1 AND last_error = ?3", send.attempt_id,
                       std::string(kSendMayHaveGoneOutText), std::string(kNewChatMayHaveGoneOutText));
  if (!marked) return undo(marked.error());
  if (auto committed = db.exec("COMMIT"); !committed) return undo(committed.error());
  return true;
}

}  // namespace

Result<bool> join_new_chat_send(Db& db, const ImportRequest& req) {
  // A Claude send names its conversation with its click note: it never waits unbound.
  if (req.service != "chatgpt") return false;
  const std::string remote = trim_unicode(req.remote_thread_id);
  if (remote.empty()) return false;
  auto sends = cut_off_new_chat_sends(db, req.service);
  if (!sends) return std::move(sends).take_error();
  if (sends->empty()) return false;
  auto holder = holder_of(db, req.service, remote);
  if (!holder) return std::move(holder).take_error();
  // A conversation may be joined when no thread holds it or when only an empty listed row does;
  // any other holder keeps it.
  if (*holder && !(*holder)->listed_only) return false;

  // Only the send's own message joins: words or times alike are no evidence (the user may have
  // typed the same words in the provider window, or the clocks differ).
  std::unordered_set<std::string> messages;
  // Gathers the node ids of the user turns only, trimmed, since a send's noted message id can only
  // be matched against something the user sent.
  for (const auto& t : req.turns) {
    if (trim_unicode(t.role) == "user" && t.source_node_id && !blank(*t.source_node_id)) {
      messages.insert(trim_unicode(*t.source_node_id));
    }
  }
  std::vector<const CutOffSend*> matches;
  for (const auto& s : *sends) {
    // A send without a noted message id can never match here; it stays waiting until a listing
    // settles it.
    if (!s.sent_message_id.empty() && messages.count(s.sent_message_id)) matches.push_back(&s);
  }
  if (matches.empty()) return false;
  // One conversation can be bound to one New Chat only, and nothing here tells which of several
  // matching sends should have it, so all of them stay as they are.
  if (matches.size() > 1) {
    say("[provider-import] " + remote + " holds the messages of " + std::to_string(matches.size()) +
        " cut-off New Chat sends; joined to none");
    return false;
  }
  const CutOffSend& send = *matches.front();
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
  // The earliest click sets the window for all sends. With clicks at 5000 and 3000 the search
  // starts at 3000 less the slack, so conversations for either send are included, most recently
  // updated first.
  std::int64_t since = (*sends)[0].clicked_at;
  for (const auto& s : *sends) since = std::min(since, s.clicked_at);
  auto st = bound_query(db, std::string("SELECT remote_thread_id ") + kUnimportedListedSql + " ORDER BY last_updated DESC",
                        service, since - kNewChatClockSlackMs);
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

Result<std::size_t> settle_new_chat_sends_not_listed(Db& db, const std::string& service,
                                                     const std::vector<std::string>& listed,
                                                     std::optional<std::int64_t> covered_since, std::int64_t now) {
  // Without a covered_since the listing does not say how far back it reaches, so absence from it
  // proves nothing and no send is settled.
  if (service != "chatgpt" || !covered_since) return std::size_t{0};
  auto sends = cut_off_new_chat_sends(db, service);
  if (!sends) return std::move(sends).take_error();
  std::size_t settled = 0;
  for (const auto& s : *sends) {
    const std::int64_t since = s.clicked_at - kNewChatClockSlackMs;
    // Absence counts only when the send is at least the listing lag old and the listing reaches
    // back to the click less the slack. A send exactly as old as the lag passes the first test; a
    // listing that starts one millisecond after `since` fails the second.
    if (now - s.clicked_at < kNewChatListingLagMs || *covered_since > since) continue;
    bool open = false;  // a conversation of this listing no thread has imported: its import tells first
    for (const auto& remote : listed) {
      auto unimported = single_int64(db, std::string("SELECT COUNT(*) ") + kUnimportedListedSql + " AND remote_thread_id = ?3",
                                     service, since, remote);
      if (!unimported) return db_fail(unimported.error());
      if (*unimported > 0) {
        open = true;
        break;
      }
    }
    if (open) continue;
    if (!s.sent_message_id.empty()) {
      // Looks through the turns of all threads, whatever their service or conversation, so a
      // message that was imported elsewhere is not offered a second time.
      auto held = single_int64(db, "SELECT COUNT(*) FROM turns WHERE role = 'user' AND provider_node_id = ?1",
                               s.sent_message_id);
      if (!held) return db_fail(held.error());
      if (*held > 0) continue;  // it arrived, in a conversation a thread already holds
    }
    auto tx = Transaction::begin(db);
    if (!tx) return db_fail(tx.error());
    // Status and error text are tested again in the update, so a send that was joined or finished
    // since the read above keeps its new state.
    auto failed = db.run("UPDATE send_attempts SET status = 'failed', updated_at = ?2, last_error = ?3 "
                         "WHERE id = ?1 AND status = 'local_final_pending_confirmation' AND last_error = ?4",
                         s.attempt_id, now, std::string(kSendNotArrivedText), std::string(kNewChatMayHaveGoneOutText));
    if (!failed) return db_fail(failed.error());
    // No row changed means the send has moved on: its turn must then stay untouched and it is not
    // counted.
    if (db.changes() == 0) continue;
    // Only a user turn still marked provider_pending is given up. It shares the transaction with
    // the attempt, so a failed send and its abandoned turn are committed together.
    auto turn = db.run("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = ?1 AND role = 'user' "
                       "AND sync_state = 'provider_pending'",
                       s.user_turn_id);
    if (!turn) return db_fail(turn.error());
    if (auto c = tx->commit(); !c) return db_fail(c.error());
    ++settled;
    say("[provider-index] the cut-off send of the New Chat " + s.thread_id +
        " is in no listed conversation: its message is offered again");
  }
  return settled;
}

}  // namespace orv

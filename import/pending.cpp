/*
 * Brings a thread's stored turns into line with a captured provider conversation, working on the
 * turns and send_attempts tables. One path finds the newest bridged reply, decides whether the
 * capture holds a fuller copy, and rewrites that row in place. Another matches pending turns to
 * captured ones by node id or by words and place, then confirms them or keeps them for
 * reinsertion. The last judges sends left waiting for a sync, and its verdict in `carried` must be
 * filled in before the settling step acts on it. Words are compared with white space collapsed,
 * and repeated prompts are told apart by counting their copies in created_at order.
 */
#include "import/pending.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/schema.hpp"
#include "core/rows.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/turn_rows.hpp"
#include "import/imported_turn.hpp"
#include "import/turn_text.hpp"

namespace orv {

namespace {

using Parsed = nlohmann::json;

// A stored assistant turn with the two columns that show whether the bridge wrote it. Both are
// read through COALESCE, so a NULL arrives as an empty string and needs no separate test.
struct LocalReply {
  TurnRecord turn;
  std::string attempt_id;
  std::string sync_state;
};

// The turn's record columns, then its attempt id and sync state.
constexpr auto kLocalReplyColumns =
    embed_columns<&LocalReply::turn, kTurnColumns>() +
    columns(column<&LocalReply::attempt_id>("COALESCE(attempt_id, '')"),
            column<&LocalReply::sync_state>("COALESCE(sync_state, '')"));

// Gives an object whatever was stored: the parse is told not to throw, so malformed text yields a
// discarded value, which is no object and becomes an empty one. Callers can then use find()
// without checking for null, arrays or bad JSON.
Parsed parsed_object(const std::optional<std::string>& raw) {
  if (!raw) return Parsed::object();
  Parsed v = Parsed::parse(*raw, nullptr, false);
  return v.is_object() ? v : Parsed::object();
}

// The stored reply as plain text: the raw JSON's text, else the artifact source, else the
// HTML's text; each trimmed and taken only when not blank.
std::string stored_plain_text(const TurnRecord& turn) {
  Parsed raw = parsed_object(turn.content_raw_json);
  if (auto t = raw.find("text"); t != raw.end() && t->is_string()) {
    std::string text = trim_unicode(t->get<std::string>());
    if (!text.empty()) return text;
  }
  if (turn.artifact_source) {
    std::string text = trim_unicode(*turn.artifact_source);
    if (!text.empty()) return text;
  }
  // The last source is returned even when it trims to nothing, so a turn with no usable content
  // gives an empty string, the same as one with no HTML at all.
  if (turn.content_rendered_html) return trim_unicode(decode_html_entities(*turn.content_rendered_html));
  return {};
}

// Either sign is enough: an attempt id with the bridge's prefix, or a sync state a reply passes
// through before it is confirmed. A confirmed reply with the prefix still counts, so it can be
// repaired by a later capture.
bool is_bridged_reply(const LocalReply& r) {
  return r.attempt_id.starts_with("bridge_attempt_") || r.sync_state == "streaming" ||
         r.sync_state == "provider_pending" || r.sync_state == "local_final_pending_confirmation";
}

// The turn's "text", or empty.
constexpr SqlText kTextColumn = joined_sql({"COALESCE(", kStoredTextSql, ", '')"});
std::string text_column() { return kTextColumn.text; }

// The stored reply's node: its column, else its raw JSON's sourceNodeId; empty when none.
std::string local_reply_node(const LocalReply& local, const Parsed& raw) {
  if (auto n = raw.find("sourceNodeId"); n != raw.end() && n->is_string() && !n->get_ref<const std::string&>().empty()) {
    return n->get<std::string>();
  }
  return {};
}

// Whether another stored turn than the reply already holds the captured reply: by node id,
// or as an assistant turn with the same words (or pictures).
DbResult<bool> reply_held_elsewhere(Db& db, const std::string& thread_id, const std::string& reply_id,
                                    const ProviderImportTurnInput& reply) {
  // The reply under repair is left out by its id, since it would otherwise match itself and make
  // every capture look stale. The COALESCE calls keep NULL columns from failing the text reads
  // below.
  auto st = db.prepare(std::string("SELECT role, ") + text_column() + ", COALESCE(" + kStoredImagesSql +
                       ", '[]'), COALESCE(provider_node_id, '') FROM turns WHERE thread_id = ?1 AND id != ?2");
  if (!st) return st.error();
  if (auto b = st->bind_all(thread_id, reply_id); !b) return b.error();
  // Both sides must be brought to one comparable form, words and pictures together: the capture
  // through this helper, the stored rows through stored_compare_text.
  const std::string text = turn_compare_text(reply.plain_text, captured_image_urls(reply));
  const std::string node = captured_node_id(reply);
  bool found = false;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    std::string role, stored_text, images, stored_node;
    if (auto r = read_texts(row, {&role, &stored_text, &images, &stored_node}); !r) return r.error();
    // An empty captured node must not match, because rows without a node also read as empty. The
    // node test ignores the role, while the word test takes assistant turns alone, so a user
    // quoting the reply does not count as holding it.
    found = (!node.empty() && stored_node == node) ||
            (turn_role(role) == TurnRole::assistant && stored_compare_text(stored_text, images) == text);
    // Answering false ends the walk, so reading stops at the first match.
    return !found;
  });
  if (!read) return read.error();
  return found;
}

// The thread's newest stored reply, when it is one the bridge stored.
Result<std::optional<LocalReply>> newest_bridged_reply(Db& db, const std::string& thread_id) {
  using Answer = std::optional<LocalReply>;
  // The id breaks ties between replies stored in the same millisecond, which keeps the choice
  // stable from one sync to the next.
  auto st = bound_query(db,
                        std::string("SELECT ") + column_names<kLocalReplyColumns> +
                            " FROM turns WHERE thread_id = ?1 "
                            "AND role = 'assistant' ORDER BY created_at DESC, id DESC LIMIT 1",
                        thread_id);
  if (!st) return db_fail(st.error());
  auto row = st->step();
  if (!row) return db_fail(row.error());
  if (!*row) return Answer();
  auto read = kLocalReplyColumns.read(*st);
  if (!read) return db_fail(read.error());
  // The bridge test comes after the newest reply is picked, not in the query. When the newest
  // reply is not a bridged one the answer is none, and an older bridged reply is never put forward
  // for repair.
  if (!is_bridged_reply(*read)) return Answer();
  return Answer(std::move(*read));
}

// The place of the capture's last reply with words; none when it has none.
std::optional<std::size_t> last_worded_reply(const std::vector<ProviderImportTurnInput>& turns) {
  // The index is tested and then lowered, so the walk runs from size - 1 down to 0 and an empty
  // capture never enters the loop, with no unsigned wrap to guard against.
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (turn_role(turns[i]) == TurnRole::assistant && !blank(turns[i].plain_text)) return i;
  }
  return std::nullopt;
}

// The stored reply names the captured reply's node as its own.
bool same_reply_node(const Parsed& raw, const ProviderImportTurnInput& reply) {
  auto n = raw.find("sourceNodeId");
  if (n == raw.end() || !n->is_string()) return false;
  const std::string& stored_node = n->get_ref<const std::string&>();
  // A missing or empty node on either side is no match: two unknown nodes say nothing about being
  // the same reply.
  return !stored_node.empty() && reply.source_node_id && *reply.source_node_id == stored_node;
}

// The question before a reply: its words, white space collapsed, and its node (empty when
// unknown); no words when there is no such question.
struct ExchangeQuestion {
  // Unset means no question was found. one_exchange needs words on both sides, so two missing
  // questions never count as the same one.
  std::optional<std::string> words;
  std::string node;
};

// Walks back from the reply to the nearest user turn with words, passing over other roles and
// blank user turns. The reply's own place is not looked at, since the index is lowered before the
// first test.
ExchangeQuestion captured_question(const std::vector<ProviderImportTurnInput>& turns, std::size_t reply) {
  for (std::size_t i = reply; i-- > 0;) {
    if (turn_role(turns[i]) == TurnRole::user && !blank(turns[i].plain_text)) {
      return {collapse_whitespace(turns[i].plain_text), captured_node_id(turns[i])};
    }
  }
  return {};
}

// The stored counterpart of captured_question: the latest user turn with words stored strictly
// before the reply. Its node comes from the column, or from the raw JSON when the column is NULL
// or empty. Finding no row is an answer without words, not an error.
Result<ExchangeQuestion> stored_question(Db& db, const std::string& thread_id, std::int64_t reply_created_at) {
  auto q = db.prepare("SELECT " + text_column() + ", COALESCE(NULLIF(provider_node_id, ''), " +
                      kStoredSourceNodeSql + ", '')" +
                      " FROM turns WHERE thread_id = ?1 AND role = 'user' AND created_at < ?2 "
                      "AND TRIM(" + text_column() + ") != '' ORDER BY created_at DESC LIMIT 1");
  if (!q) return db_fail(q.error());
  if (auto b = q->bind_all(thread_id, reply_created_at); !b) return db_fail(b.error());
  auto found = q->step();
  if (!found) return db_fail(found.error());
  if (!*found) return ExchangeQuestion{};
  auto text = q->text(0);
  if (!text) return db_fail(text.error());
  auto node = q->text(1);
  if (!node) return db_fail(node.error());
  return ExchangeQuestion{collapse_whitespace(*text), std::move(*node)};
}

// The same question by its words, and by its node where both sides know it (a repeated
// prompt is another message). Two different reply nodes are two replies, unless the
// question's node ties them to one exchange.
bool one_exchange(const ExchangeQuestion& captured, const ExchangeQuestion& stored, const std::string& stored_node,
                  const std::string& captured_node) {
  // Example: with the same words and question node "u1" on both sides, reply nodes "a1" and "a2"
  // are still one exchange. If the stored question has no node, those two reply nodes make it two
  // exchanges. Question nodes "u1" and "u2" are never one exchange, however equal the words.
  const bool questions_tied = !captured.node.empty() && captured.node == stored.node;
  const bool question_nodes_differ = !captured.node.empty() && !stored.node.empty() && captured.node != stored.node;
  const bool reply_nodes_differ = !stored_node.empty() && !captured_node.empty() && stored_node != captured_node;
  return captured.words && stored.words && *captured.words == *stored.words && !question_nodes_differ &&
         (!reply_nodes_differ || questions_tied);
}

// Only the reply of the capture's last exchange can be the one the bridge stored short:
// a capture that goes on past it, or holds it already stored elsewhere, is a stale copy.
Result<bool> stale_capture(Db& db, const std::string& thread_id, const std::string& reply_id,
                           const std::vector<ProviderImportTurnInput>& turns, std::size_t reply) {
  // A later user message proves the conversation moved on after this reply, while the stored reply
  // is the thread's newest, so the two cannot be the same. Later turns that are not conversational
  // user turns are passed over.
  for (std::size_t i = reply + 1; i < turns.size(); ++i) {
    if (turn_role(turns[i]) == TurnRole::user && is_conversational_turn(turns[i])) return true;
  }
  auto held = reply_held_elsewhere(db, thread_id, reply_id, turns[reply]);
  if (!held) return db_fail(held.error());
  return *held;
}

// A capture whose reply is the start of the stored one was read while that reply was still
// coming in (the rendered messages of a page mid-stream): the stored reply is the newer.
bool read_mid_stream(const std::string& provider_text, const std::string& local_text) {
  const std::string provider_words = collapse_whitespace(provider_text);
  const std::string local_words = collapse_whitespace(local_text);
  // The strict size test leaves equal texts out. An empty capture text would count as a start of
  // any stored words, but the caller passes only a reply that has words.
  return provider_words.size() < local_words.size() && local_words.starts_with(provider_words);
}

// Without an anchor, the capture must have grown well past the stored reply from the same
// first line.
bool grown_from_the_same_start(const std::string& local_text, const std::string& provider_text, std::size_t l,
                               std::size_t pc) {
  auto local_line = first_substantial_line(local_text);
  auto provider_line = first_substantial_line(provider_text);
  // Both margins must hold: more than 120 characters and at least about 15 percent longer. From
  // 100 stored characters, 220 is refused and 221 passes; from 1000, 1140 clears the first margin
  // but falls short of the second. Below about 800 characters the fixed margin decides, above it
  // the percentage.
  const bool grown = pc > l + 120 && !(static_cast<double>(l) * 1.15 > static_cast<double>(pc));
  return grown && local_line && provider_line && *local_line == *provider_line;
}

}  // namespace

// Only reads and decides, writing nothing. It pairs the newest bridged reply with the capture's
// last worded reply, looks for an anchor (the same reply node, or the same question before it),
// rules out stale and mid-stream captures, and falls back to growth from the same first line. An
// empty answer means there is nothing to repair; an error means a query failed.
Result<std::optional<BridgeReplyRepair>> find_partial_bridge_reply_repair(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns) {
  using Answer = std::optional<BridgeReplyRepair>;
  auto newest = newest_bridged_reply(db, thread_id);
  if (!newest) return std::move(newest).take_error();
  if (!*newest) return Answer();
  LocalReply local = std::move(**newest);

  auto last = last_worded_reply(turns);
  if (!last) return Answer();
  const std::size_t p = *last;
  const ProviderImportTurnInput& reply = turns[p];
  const std::string provider_text = trim_unicode(reply.plain_text);
  const std::string local_text = stored_plain_text(local.turn);

  Parsed raw = parsed_object(local.turn.content_raw_json);
  const bool node_anchor = same_reply_node(raw, reply);
  const bool differ = local_text != provider_text;

  const ExchangeQuestion provider_question = captured_question(turns, p);
  auto local_question = stored_question(db, thread_id, local.turn.created_at);
  if (!local_question) return std::move(local_question).take_error();
  const bool question_anchor =
      one_exchange(provider_question, *local_question, local_reply_node(local, raw), captured_node_id(reply));

  // A matching reply node already proves which reply this is, so the stale test is needed only
  // without one. A question anchor does not skip it, since a repeated prompt can have the same
  // words.
  if (!node_anchor) {
    auto stale = stale_capture(db, thread_id, local.turn.id, turns, p);
    if (!stale) return std::move(stale).take_error();
    if (*stale) return Answer();
  }
  // This holds even with an anchor: knowing it is the same reply does not make a shorter reading
  // of it the better one, and writing it would cut the stored text.
  if (differ && read_mid_stream(provider_text, local_text)) return Answer();

  const std::size_t l = char_count(local_text);
  const std::size_t pc = char_count(provider_text);
  const bool by_node = (node_anchor || question_anchor) && differ;
  // Equal texts always end here, because by_node also requires a difference. With an anchor any
  // remaining difference is taken, even a small edit; without one the capture must pass the growth
  // test.
  if (!by_node && (!differ || !grown_from_the_same_start(local_text, provider_text, l, pc))) return Answer();

  BridgeReplyRepair found;
  found.turn = std::move(local.turn);
  found.attempt_id = std::move(local.attempt_id);
  found.reply = p;
  found.by_node = by_node;
  found.stored_chars = l;
  found.provider_chars = pc;
  return Answer(std::move(found));
}

// Writes what find_partial_bridge_reply_repair decided. It must be given the same capture, since
// `repair.reply` is an index into it; the range check catches a shorter list but not a different
// one. The row keeps its id and its created_at, so its place in the thread does not move.
Result<TurnRecord> write_bridge_reply_repair(Db& db, const BridgeReplyRepair& repair,
                                             const std::vector<ProviderImportTurnInput>& turns,
                                             const std::string& source) {
  if (repair.reply >= turns.size()) return fail("the repaired reply is not in the capture");
  const ProviderImportTurnInput& reply = turns[repair.reply];
  TurnRecord turn = repair.turn;
  std::optional<std::string> html = kept_rendered_html(reply);
  std::string raw_json = imported_turn_raw_json(reply, source, repair.attempt_id);
  std::int64_t has_images = captured_has_images(reply);
  auto written = db.run(
      "UPDATE turns SET content_rendered_html = ?2, content_raw_json = ?3, has_images = ?4, "
      "sync_state = 'provider_confirmed', provider_node_id = ?5, provider_created_at = ?6 "
      "WHERE id = ?1",
      turn.id, html, raw_json, has_images, captured_node_id(reply), reply.created_at);
  if (!written) return db_fail(written.error());

  // A reply known as bridged by its sync state alone may have no attempt id, and then there is no
  // send to mark.
  if (!repair.attempt_id.empty()) {
    // Best effort: the repaired reply stands whether or not its attempt can be marked.
    if (auto now = now_ms()) {
      (void)db.run(
          "UPDATE send_attempts SET local_assistant_turn_id = ?2, status = 'confirmed', "
          "updated_at = ?3, last_error = NULL WHERE id = ?1",
          repair.attempt_id, turn.id, *now);
    }
  }
  say(fill("[provider-import] repaired bridge reply {} (by_node={}); existing_chars={} provider_chars={}",
           {turn.id, repair.by_node ? "true" : "false", std::to_string(repair.stored_chars),
            std::to_string(repair.provider_chars)}));

  // These moves must stay below the UPDATE, which still needs both strings.
  turn.content_rendered_html = std::move(html);
  turn.content_raw_json = std::move(raw_json);
  turn.has_images = has_images;
  return turn;
}

// Finds and writes in one call. An empty answer means the thread needed no repair, so callers can
// tell that apart from a failed query or write.
Result<std::optional<TurnRecord>> repair_partial_bridge_reply(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns,
    const std::string& source) {
  auto found = find_partial_bridge_reply_repair(db, thread_id, turns);
  if (!found) return std::move(found).take_error();
  if (!*found) return std::optional<TurnRecord>();
  auto written = write_bridge_reply_repair(db, **found, turns, source);
  if (!written) return std::move(written).take_error();
  return std::optional<TurnRecord>(std::move(*written));
}

// Only a number is a time; anything else stored there is no time rather than a failure.
constexpr auto kPendingLocalTurnColumns = columns(
    column<&PendingLocalTurn::id>("id"), column<&PendingLocalTurn::role>("role"),
    column<&PendingLocalTurn::content_rendered_html>("content_rendered_html"),
    column<&PendingLocalTurn::content_raw_json>("content_raw_json"),
    column<&PendingLocalTurn::has_images>("has_images"), column<&PendingLocalTurn::attempt_id>("attempt_id"),
    column<&PendingLocalTurn::sync_state>("sync_state"),
    column<&PendingLocalTurn::provider_node_id>("provider_node_id"),
    column<&PendingLocalTurn::provider_created_at>("provider_created_at"),
    column<&PendingLocalTurn::text>(kTextColumn.text));
// Stops the build when a field is added to the struct without a column here; otherwise the field
// would keep its default and be lost when the turn is reinserted.
static_assert(kPendingLocalTurnColumns.size() == member_count<PendingLocalTurn>(),
              "a PendingLocalTurn member without its column");

DbResult<PendingLocalTurn> pending_local_turn_from_row(const Stmt& row) {
  return kPendingLocalTurnColumns.read(row);
}

// Expects id, role and text as the first three selected columns, in that order. A query may add
// more after them, as the confirming one does.
DbResult<PendingTurn> pending_turn_from_row(const Stmt& row) {
  PendingTurn t;
  if (auto r = read_texts(row, {&t.id, &t.role, &t.text}); !r) return r.error();
  return t;
}

// Gives each stored turn its zero-based place among the turns with the same words; the answer,
// `ids` and `texts` run in parallel. With `roles` given, copies are counted per role; with null,
// across all roles. The lists are appended to, so they must start empty for the indexes to line
// up.
DbResult<std::vector<std::size_t>> stored_word_occurrences(Db& db, const std::string& thread_id,
                                                           std::vector<std::string>* ids,
                                                           std::vector<std::string>* roles,
                                                           std::vector<std::string>* texts) {
  auto st = db.prepare("SELECT id, role, " + text_column() + " FROM turns WHERE thread_id = ?1 ORDER BY created_at, id");
  if (!st) return st.error();
  if (auto b = st->bind(1, thread_id); !b) return b.error();
  std::vector<std::size_t> out;
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    std::string id, role, text;
    if (auto r = read_texts(row, {&id, &role, &text}); !r) return r.error();
    text = collapse_whitespace(text);
    role = std::string(role_text(turn_role(role)));
    // The count is read before it is raised, so three stored "continue" turns get 0, 1 and 2.
    // Blank turns get 0 and leave the map alone. This has to come before the moves below, which
    // empty the strings the key is made from.
    out.push_back(text.empty() ? 0 : seen[{roles ? role : std::string(), text}]++);
    ids->push_back(std::move(id));
    if (roles) roles->push_back(std::move(role));
    texts->push_back(std::move(text));
    return true;
  });
  if (!read) return read.error();
  return out;
}

// Picks the pending or abandoned turns the capture does not account for, as full rows that
// reinsert_local_only_turns can put back. Turns without words are left out, as there is nothing to
// compare them by.
Result<std::vector<PendingLocalTurn>> local_only_pending_turns(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns) {
  std::vector<PendingLocalTurn> kept;
  auto st = db.prepare(std::string("SELECT ") + column_names<kPendingLocalTurnColumns> +
                       " FROM turns WHERE thread_id = ?1 AND sync_state IN ('provider_pending', 'provider_abandoned')");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  auto rows = collect_rows<PendingLocalTurn>(*st, pending_local_turn_from_row);
  if (!rows) return db_fail(rows.error());
  if (rows->empty()) return kept;

  // The capture carries a stored turn when it holds the turn's node, or as many copies of its
  // words as the stored copy holds up to and with it: a repeated prompt ("continue") is
  // another message, not proof that the provider has this one.
  std::unordered_set<std::string> nodes;
  // Copies are counted without regard to role, so the stored places must be counted the same way;
  // that is why null is passed for the roles below.
  std::map<std::string, std::size_t> copies;
  for (const auto& t : turns) {
    if (t.source_node_id && !t.source_node_id->empty()) nodes.insert(*t.source_node_id);
    std::string text = collapse_whitespace(t.plain_text);
    if (!text.empty()) ++copies[text];
  }
  std::vector<std::string> ids, texts;
  auto occurrence = stored_word_occurrences(db, thread_id, &ids, nullptr, &texts);
  if (!occurrence) return db_fail(occurrence.error());
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < ids.size(); ++i) place[ids[i]] = (*occurrence)[i];

  for (auto& t : *rows) {
    std::string text = collapse_whitespace(t.text);
    if (text.empty()) continue;
    if (t.provider_node_id && !t.provider_node_id->empty() && nodes.count(*t.provider_node_id)) continue;
    auto found = copies.find(text);
    // Places start at 0, so a turn is covered when the capture has more copies than its place.
    // With two captured "continue" and three stored, places 0 and 1 are covered and the turn at
    // place 2 is kept.
    if (found != copies.end() && found->second > place[t.id]) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

// Puts kept turns back behind the captured ones, with their ids, attempts and sync states
// unchanged, so a waiting send still finds its user turn. The order of `kept` becomes their order
// in the thread.
std::size_t reinsert_local_only_turns(Db& db, const std::string& thread_id,
                                      const std::vector<PendingLocalTurn>& kept, std::int64_t base,
                                      std::size_t captured_count) {
  std::size_t inserted = 0;
  for (std::size_t k = 1; k <= kept.size(); ++k) {
    const PendingLocalTurn& t = kept[k - 1];
    TurnRow row;
    row.turn.id = t.id;
    row.turn.thread_id = thread_id;
    row.turn.role = t.role;
    row.turn.content_rendered_html = t.content_rendered_html;
    row.turn.content_raw_json = t.content_raw_json;
    // Times step by 10 from the base, past the captured turns. With base 1000, four captured turns
    // and two kept, the kept ones get 1050 and 1060. `k` starts at 1 so the first does not land on
    // the slot of number four.
    row.turn.created_at = base + 10 * static_cast<std::int64_t>(captured_count + k);
    row.turn.has_images = t.has_images;
    row.turn.provider_created_at = t.provider_created_at;
    row.attempt_id = t.attempt_id;
    row.sync_state = t.sync_state;
    row.provider_node_id = t.provider_node_id;
    // A row whose id is already taken is left to stand, so the number returned can be lower than
    // the number kept.
    if (insert_turn(db, row, TurnClash::keep)) inserted += static_cast<std::size_t>(db.changes());
  }
  if (!kept.empty()) {
    say(fill("[provider-import] preserved {} local-only turn(s) not present in provider payload for {}",
             {std::to_string(kept.size()), thread_id}));
  }
  return inserted;
}

// Marks pending or abandoned turns confirmed when the capture holds them, and gives them the
// provider's node and time. Matching is by role, words and place among equal turns, so a turn
// stored with other words than the provider's stays pending. Answers how many matched.
Result<std::size_t> confirm_pending_turns_against_capture(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns) {
  struct Seen {
    std::string node_id;
    std::optional<std::int64_t> created_at;
  };
  using Key = std::pair<std::string, std::string>;
  // Each key's captured turns in order: the k-th stored turn with a key is the k-th captured
  // one, so a repeated prompt ("continue") confirms only as many stored copies as the capture
  // holds, each with its own node.
  std::map<Key, std::vector<Seen>> captured;
  for (const auto& t : turns) {
    std::string text = collapse_whitespace(t.plain_text);
    if (text.empty()) continue;
    captured[{std::string(role_text(turn_role(t))), std::move(text)}].push_back(Seen{captured_node_id(t), t.created_at});
  }
  auto st = db.prepare("SELECT id, role, " + text_column() +
                       ", sync_state IN ('provider_pending', 'provider_abandoned'), COALESCE(provider_node_id, '') "
                       "FROM turns WHERE thread_id = ?1 ORDER BY created_at, id");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  struct Row {
    PendingTurn turn;
    bool pending = false;
    std::string node_id;
  };
  // All rows are read before any is judged: held_nodes must be complete first, since a settled
  // turn later in the thread may already own the node an earlier pending one would take.
  std::vector<Row> rows;
  std::unordered_set<std::string> held_nodes;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    auto turn = pending_turn_from_row(row);
    if (!turn) return turn.error();
    auto pending = row.int64(3);
    if (!pending) return pending.error();
    auto node = row.text(4);
    if (!node) return node.error();
    // Nodes of pending turns are not counted as held, or a pending turn that already has its node
    // would block its own confirmation.
    if (!*pending && !node->empty()) held_nodes.insert(*node);
    rows.push_back(Row{std::move(*turn), *pending != 0, std::move(*node)});
    return true;
  });
  if (!read) return db_fail(read.error());

  std::map<Key, std::size_t> occurrences;
  std::size_t matched = 0;
  for (const auto& row : rows) {
    std::string text = collapse_whitespace(row.turn.text);
    if (text.empty()) continue;
    Key key{std::string(role_text(turn_role(row.turn.role))), text};
    // Settled turns use up a place too, so this must come before the pending test. If one
    // "continue" is confirmed and a second is pending, the second has place 1: a capture with one
    // copy leaves it pending, and one with two gives it the second copy's node.
    const std::size_t k = occurrences[key]++;
    if (!row.pending) continue;
    auto hit = captured.find(key);
    if (hit == captured.end() || k >= hit->second.size()) continue;
    const Seen& seen = hit->second[k];
    if (!seen.node_id.empty() && held_nodes.count(seen.node_id)) continue;  // another turn's message
    ++matched;
    // An unknown node is stored as NULL rather than as an empty string.
    std::optional<std::string> node;
    if (!seen.node_id.empty()) node = seen.node_id;
    (void)db.run(
        "UPDATE turns SET sync_state = 'provider_confirmed', provider_node_id = ?2, "
        "provider_created_at = ?3 WHERE id = ?1",
        row.turn.id, node, seen.created_at);
  }
  if (matched > 0) {
    say(fill("[provider-import] confirmed {} current-conversation turn(s) against payload for {}",
             {std::to_string(matched), thread_id}));
  }
  return matched;
}

namespace {

// The thread's sends a start left waiting for its next sync, unjudged.
Result<std::vector<SendAwaitingSync>> stored_sends_awaiting_sync(Db& db, const std::string& thread_id) {
  // The exact error text is the mark that a send is still unjudged, so the status alone is not
  // enough. Changing either text constant would leave rows already stored with the old words
  // unfound.
  auto st = db.prepare(
      "SELECT id, COALESCE(local_user_turn_id, '') FROM send_attempts WHERE thread_id = ?1 "
      "AND ((status = 'local_final_pending_confirmation' AND last_error = ?2) "
      "OR (status = 'stopped' AND last_error = ?3))");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(thread_id, std::string(kSendMayHaveGoneOutText), std::string(kStoppedMayHaveGoneOutText));
      !b) {
    return db_fail(b.error());
  }
  auto rows = collect_rows<SendAwaitingSync>(*st, [](const Stmt& row) -> DbResult<SendAwaitingSync> {
    SendAwaitingSync s;
    if (auto r = read_texts(row, {&s.attempt_id, &s.user_turn_id}); !r) return r.error();
    return s;
  });
  if (!rows) return db_fail(rows.error());
  return std::move(*rows);
}

}  // namespace

// Decides for each waiting send whether the provider has its message, without writing anything. A
// send counts as missing only when its user turn is absent from the capture and no captured user
// message is left unexplained; in doubt it is carried, because calling it failed could lead the
// user to send the message twice.
Result<std::vector<SendAwaitingSync>> sends_awaiting_sync(Db& db, const std::string& thread_id,
                                                         const std::vector<ProviderImportTurnInput>& turns) {
  auto rows = stored_sends_awaiting_sync(db, thread_id);
  if (!rows) return std::move(rows).take_error();
  std::vector<SendAwaitingSync> sends = std::move(*rows);
  if (sends.empty()) return sends;

  auto local = local_only_pending_turns(db, thread_id, turns);
  if (!local) return fail(local.error());
  std::unordered_set<std::string> missing;
  for (const auto& t : *local) missing.insert(t.id);

  // A user message in the capture that no other stored turn accounts for may be one of these,
  // sent with other words than stored (a long message as a file, a new session's preamble).
  std::unordered_set<std::string> own;
  // The waiting sends' own turns are kept out of the known counts, so they cannot explain a
  // captured message that may be theirs.
  for (const auto& s : sends) own.insert(s.user_turn_id);
  auto stored = db.prepare("SELECT id, " + text_column() +
                           " FROM turns WHERE thread_id = ?1 AND role = 'user' "
                           "AND COALESCE(sync_state, '') != 'retry_superseded'");
  if (!stored) return db_fail(stored.error());
  if (auto b = stored->bind(1, thread_id); !b) return db_fail(b.error());
  std::map<std::string, std::size_t> known;
  if (auto listed = each_row(*stored, [&](const Stmt& row) -> DbResult<bool> {
        std::string id, text;
        if (auto r = read_texts(row, {&id, &text}); !r) return r.error();
        if (!own.count(id)) ++known[collapse_whitespace(text)];
        return true;
      });
      !listed) {
    return db_fail(listed.error());
  }
  bool unexplained = false;
  std::map<std::string, std::size_t> captured;
  for (const auto& t : turns) {
    if (turn_role(t) != TurnRole::user) continue;
    std::string text = collapse_whitespace(t.plain_text);
    // Each captured copy needs a stored one: if "yes" is captured twice and other turns hold it
    // once, the second copy is 2 against 1 and is unexplained. Words no stored turn has start at
    // 0, so their first copy is enough.
    if (++captured[text] > known[text]) unexplained = true;
  }
  for (auto& s : sends) {
    // A send without a user turn cannot be looked up, so it is carried. One unexplained message
    // carries all the waiting sends, since nothing here tells which of them it belongs to.
    s.carried = s.user_turn_id.empty() || !missing.count(s.user_turn_id) || unexplained;
  }
  return sends;
}

// Acts on the verdicts. A carried send loses its mark but keeps its status; the others become
// failed and their user turns abandoned. The CASE can still test for 'stopped' while the same
// UPDATE sets 'failed', because SQL reads the row's old values on the right-hand side. The first
// database error ends the loop, with earlier sends already written.
Status settle_sends_awaiting_sync(Db& db, const std::vector<SendAwaitingSync>& sends, std::int64_t now) {
  const std::string killed = kSendMayHaveGoneOutText, stopped = kStoppedMayHaveGoneOutText;
  for (const auto& s : sends) {
    if (s.carried) {
      // Clearing the text takes the send out of stored_sends_awaiting_sync, so later syncs do not
      // judge it again. The IN test keeps an error written since then from being wiped.
      auto r = db.run("UPDATE send_attempts SET last_error = NULL WHERE id = ?1 AND last_error IN (?2, ?3)",
                      s.attempt_id, killed, stopped);
      if (!r) return db_fail(r.error());
      continue;
    }
    // A stopped send keeps its own word for the user: the stop, not a close, held it back.
    auto r = db.run(
        "UPDATE send_attempts SET status = 'failed', updated_at = ?2, "
        "last_error = CASE WHEN status = 'stopped' THEN ?5 ELSE ?3 END "
        "WHERE id = ?1 AND ((status = 'local_final_pending_confirmation' AND last_error = ?4) "
        "OR (status = 'stopped' AND last_error = ?6))",
        s.attempt_id, now, std::string(kSendNeverWentOutText), killed, std::string(kSendNotArrivedText), stopped);
    if (!r) return db_fail(r.error());
    // No change means the send left its waiting state after it was judged, so its turn must not be
    // touched. The count has to be read before the next statement replaces it.
    if (db.changes() == 0) continue;
    // A turn that is no longer pending, such as one confirmed in the meantime, keeps its state.
    auto t = db.run("UPDATE turns SET sync_state = 'provider_abandoned' WHERE id = ?1 AND role = 'user' "
                    "AND sync_state = 'provider_pending'",
                    s.user_turn_id);
    if (!t) return db_fail(t.error());
  }
  return ok_status();
}

}  // namespace orv

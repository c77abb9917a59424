#include "import/tail.hpp"

#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"
#include "import/turn_text.hpp"

namespace orv {

std::optional<std::string> partial_import_rejection(std::int64_t stored, std::int64_t received, CaptureSource source,
                                                    std::string_view service) {
  if (stored <= 0) return std::nullopt;
  const char* fewer = service == "claude" ? kClaudeFewerTurnsText : kChatgptFewerTurnsText;
  if (source == CaptureSource::claude_api) {
    if (received < stored) return std::string(fewer);
    return std::nullopt;
  }
  if (received < stored) return std::string(fewer);
  if (source != CaptureSource::json_mapping && received == stored) return std::string(kPartialThreadText);
  return std::nullopt;
}

std::optional<std::string> partial_import_rejection(std::int64_t stored, std::int64_t received,
                                                    std::string_view source, std::string_view service) {
  return partial_import_rejection(stored, received, capture_source(source), service);
}

std::optional<std::string> partial_import_rejection(std::int64_t stored, std::int64_t received,
                                                    std::string_view source) {
  const CaptureSource kind = capture_source(source);
  return partial_import_rejection(stored, received, kind, kind == CaptureSource::claude_api ? "claude" : "chatgpt");
}

namespace {

struct StoredTailTurn {
  std::string id;
  TurnRole role = TurnRole::other;
  std::string text;     // the compare text: collapsed words, or the key of a picture-only turn
  std::string node_id;  // provider_node_id, else the raw JSON's sourceNodeId; empty when none
};

DbResult<StoredTailTurn> stored_tail_turn_from_row(const Stmt& row) {
  StoredTailTurn t;
  std::string text, images;
  std::string role;
  if (auto r = read_texts(row, {&t.id, &role, &text, &t.node_id, &images}); !r) return r.error();
  t.role = turn_role(role);
  t.text = stored_compare_text(text, images);
  return t;
}

std::string compare_text_of(const ProviderImportTurnInput& t) {
  return turn_compare_text(t.plain_text, captured_image_urls(t));
}

// Where both sides carry a node id, it names the message: two different ones are two messages.
bool nodes_conflict(const StoredTailTurn& stored, const ProviderImportTurnInput& received) {
  const std::string node = captured_node_id(received);
  return !stored.node_id.empty() && !node.empty() && node != stored.node_id;
}

}  // namespace

Result<std::vector<TailRewrite>> current_conversation_tail_rewrites(Db& db, const std::string& thread_id,
                                                                   const std::vector<ProviderImportTurnInput>& turns) {
  using Answer = std::vector<TailRewrite>;
  auto received = conversational_turns_filter(turns);
  const std::size_t n = received.size();
  if (n == 0) return Answer();

  // Every stored conversational turn, oldest first: the tail is paired with the capture, the
  // rest tells whether a captured reply is one the stored copy already holds earlier.
  auto st = db.prepare(std::string("SELECT id, role, COALESCE(") + kStoredTextSql +
                       ", ''), COALESCE(NULLIF(provider_node_id, ''), " + kStoredSourceNodeSql +
                       ", ''), COALESCE(" + kStoredImagesSql + ", '[]') "
                       "FROM turns WHERE thread_id = ?1 AND role IN ('user','assistant') "
                       "ORDER BY created_at, id");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  auto rows = collect_rows<StoredTailTurn>(*st, stored_tail_turn_from_row);
  if (!rows) return db_fail(rows.error());
  std::vector<StoredTailTurn> all;
  all.reserve(rows->size());
  for (auto& r : *rows) {
    if (!r.text.empty()) all.push_back(std::move(r));
  }
  if (all.size() < n) return Answer();
  const std::size_t first = all.size() - n;

  // The whole tail must line up before anything is written: roles pair by pair, and node ids
  // wherever both sides carry one. A capture that is only the start of the stored copy (or
  // lacks its last exchanges) fails here instead of shifting older replies onto newer turns.
  for (std::size_t i = 0; i < n; ++i) {
    const StoredTailTurn& stored = all[first + i];
    if (stored.role != turn_role(*received[i])) return Answer();
    if (nodes_conflict(stored, *received[i])) return Answer();
  }

  Answer rewrites;
  for (std::size_t i = 0; i < n; ++i) {
    const StoredTailTurn& stored = all[first + i];
    if (stored.role != TurnRole::assistant) continue;
    const ProviderImportTurnInput& turn = *received[i];
    const std::string text = compare_text_of(turn);
    if (stored.text == text) continue;
    const std::string node = captured_node_id(turn);
    const bool same_node = !node.empty() && node == stored.node_id;
    if (!same_node) {
      // Without a shared node id, the reply must follow the same question and be one the
      // stored copy does not hold elsewhere (a repeated prompt's older answer).
      if (i == 0) return Answer();
      const StoredTailTurn& question = all[first + i - 1];
      const std::string asked = captured_node_id(*received[i - 1]);
      const bool same_question = question.text == compare_text_of(*received[i - 1]) ||
                                 (!asked.empty() && asked == question.node_id);
      if (question.role != TurnRole::user || !same_question) return Answer();
      for (std::size_t k = 0; k < all.size(); ++k) {
        if (k == first + i) continue;
        if ((all[k].role == TurnRole::assistant && all[k].text == text) || (!node.empty() && all[k].node_id == node)) {
          return Answer();
        }
      }
    }
    rewrites.push_back(TailRewrite{all[first + i].id, static_cast<std::size_t>(received[i] - turns.data())});
  }
  return rewrites;
}

Result<std::uint64_t> write_tail_rewrites(Db& db, const std::vector<TailRewrite>& rewrites,
                                          const std::vector<ProviderImportTurnInput>& turns,
                                          const std::string& source) {
  std::uint64_t rewritten = 0;
  for (const TailRewrite& w : rewrites) {
    if (w.captured >= turns.size()) continue;
    const ProviderImportTurnInput& turn = turns[w.captured];
    auto r = db.run(
        "UPDATE turns SET content_rendered_html = ?2, content_raw_json = ?3, has_images = ?4, "
        "sync_state = 'provider_confirmed', provider_node_id = ?5, provider_created_at = ?6 "
        "WHERE id = ?1",
        w.turn_id, kept_rendered_html(turn), imported_turn_raw_json(turn, source),
        captured_has_images(turn), captured_node_id(turn), turn.created_at);
    if (!r) return db_fail(r.error());
    rewritten += static_cast<std::uint64_t>(db.changes());
  }
  return rewritten;
}

Result<std::uint64_t> reconcile_current_conversation_tail(Db& db, const std::string& thread_id,
                                                          const std::vector<ProviderImportTurnInput>& turns,
                                                          const std::string& source) {
  auto rewrites = current_conversation_tail_rewrites(db, thread_id, turns);
  if (!rewrites) return std::move(rewrites).take_error();
  return write_tail_rewrites(db, *rewrites, turns, source);
}

}  // namespace orv

#include "import/tail.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"
#include "import/rows.hpp"
#include "import/turn_text.hpp"

namespace orv {

std::optional<std::string> partial_import_rejection(std::int64_t stored, std::int64_t received,
                                                    std::string_view source) {
  if (stored <= 0) return std::nullopt;
  if (source == "claude-api") {
    if (received < stored) return std::string(kClaudeFewerTurnsText);
    return std::nullopt;
  }
  if (received < stored) return std::string(kChatgptFewerTurnsText);
  if (source != "json_mapping" && received == stored) return std::string(kPartialThreadText);
  return std::nullopt;
}

namespace {

struct StoredTailTurn {
  std::string id;
  std::string role;
  std::string text;
  std::string node_id;
};

DbResult<StoredTailTurn> stored_tail_turn_from_row(const Stmt& row) {
  StoredTailTurn t;
  if (auto r = read_texts(row, {&t.id, &t.role, &t.text, &t.node_id}); !r) return r.error();
  return t;
}

// The user turn paired right before a reply names the same message on both sides.
bool user_pair_agrees(const StoredTailTurn& stored, const ProviderImportTurnInput& received) {
  if (trim_unicode(stored.role) != "user") return false;
  if (collapse_whitespace(stored.text) == collapse_whitespace(received.plain_text)) return true;
  std::string node = captured_node_id(received);
  return !node.empty() && node == stored.node_id;
}

}  // namespace

Result<std::uint64_t> reconcile_current_conversation_tail(Db& db, const std::string& thread_id,
                                                          const std::vector<ProviderImportTurnInput>& turns,
                                                          const std::string& source) {
  auto received = conversational_turns_filter(turns);
  const std::size_t n = received.size();
  if (n == 0) return std::uint64_t{0};

  const std::string text = std::string("COALESCE(") + kStoredTextSql + ", '')";
  auto st = db.prepare("SELECT id, role, " + text + ", COALESCE(provider_node_id, ''), created_at "
                       "FROM turns WHERE thread_id = ?1 AND role IN ('user','assistant') "
                       "AND TRIM(" + text + ") != '' "
                       "ORDER BY created_at DESC, id DESC LIMIT ?2");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind_all(thread_id, static_cast<std::int64_t>(n)); !b) return db_fail(b.error());
  auto rows = collect_rows<StoredTailTurn>(*st, stored_tail_turn_from_row);
  if (!rows) return db_fail(rows.error());
  std::vector<StoredTailTurn> stored(rows->rbegin(), rows->rend());
  if (stored.size() < n) return std::uint64_t{0};

  for (std::size_t i = 0; i < n; ++i) {
    if (trim_unicode(stored[i].role) != trim_unicode(received[i]->role)) return std::uint64_t{0};
  }

  std::vector<std::size_t> rewrites;
  for (std::size_t i = 0; i < n; ++i) {
    if (trim_unicode(stored[i].role) != "assistant") continue;
    if (collapse_whitespace(stored[i].text) == collapse_whitespace(received[i]->plain_text)) continue;
    if (i == 0 || !user_pair_agrees(stored[i - 1], *received[i - 1])) return std::uint64_t{0};
    rewrites.push_back(i);
  }

  std::uint64_t rewritten = 0;
  for (std::size_t i : rewrites) {
    const ProviderImportTurnInput& turn = *received[i];
    auto r = db.run(
        "UPDATE turns SET content_rendered_html = ?2, content_raw_json = ?3, has_images = ?4, "
        "sync_state = 'provider_confirmed', provider_node_id = ?5, provider_created_at = ?6 "
        "WHERE id = ?1",
        stored[i].id, kept_rendered_html(turn), imported_turn_raw_json(turn, source),
        captured_has_images(turn), captured_node_id(turn), turn.created_at);
    if (!r) return db_fail(r.error());
    ++rewritten;
  }
  return rewritten;
}

}  // namespace orv

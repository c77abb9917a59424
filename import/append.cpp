/*
 * Extends a thread's stored turns with the newer end of a captured conversation. The stored turns
 * are read once into an index, is_stored_provider_turn finds the last captured turn among them,
 * and the user and assistant turns after that anchor are inserted. No transaction is opened here:
 * under a caller that has begun one, as preserve does, the inserts belong to it.
 */
#include "import/append.hpp"

#include <algorithm>

#include "bridge/attempts.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"
#include "core/turn_rows.hpp"
#include "import/imported_turn.hpp"
#include "import/turn_text.hpp"

namespace orv {

bool is_stored_provider_turn(const StoredTurnIndex& index, const ProviderImportTurnInput& turn) {
  std::string role = trim_unicode(turn.role);
  std::string text = turn_compare_text(turn.plain_text, captured_image_urls(turn));
  // A captured turn without a node id is compared with the texts of all stored turns, linked or
  // not.
  const RoleTextSet* texts = &index.all_texts;
  if (turn.source_node_id && !turn.source_node_id->empty()) {
    if (!index.node_ids.empty() && index.node_ids.count(*turn.source_node_id)) return true;
    // A stored turn under another node id is another turn, even with the same words: "ok" stored
    // at n1 does not match "ok" captured at n2, but an "ok" stored without a node id does.
    texts = index.has_node_ids ? &index.unlinked_texts : &index.all_texts;
  }
  if (text.empty()) return false;
  return texts->count({role, text}) != 0;
}

Result<std::uint32_t> append_new_provider_turns(Db& db, const std::string& thread_id,
                                                const std::vector<ProviderImportTurnInput>& turns,
                                                const std::string& source) {
  StoredTurnIndex index;
  std::int64_t newest = 0;
  {
    // The block ends the read statement before the first insert.
    auto st = bound_query(db,
                          std::string("SELECT role, COALESCE(") + kStoredTextSql +
                              ", ''), COALESCE(provider_node_id, ''), created_at, COALESCE(" + kStoredImagesSql +
                              ", '[]') FROM turns WHERE thread_id = ?1",
                          thread_id);
    if (!st) return db_fail(st.error());
    auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
      Columns c(row);
      const std::string role = c.text(0), text = c.text(1), node = c.text(2);
      const std::int64_t created = c.int64(3);
      const std::string images = c.text(4);
      if (c.error()) return *c.error();
      std::string collapsed = stored_compare_text(text, images);
      if (!node.empty()) index.node_ids.insert(node);
      if (!collapsed.empty()) {
        std::pair<std::string, std::string> key{trim_unicode(role), collapsed};
        if (node.empty()) index.unlinked_texts.insert(key);
        index.all_texts.insert(std::move(key));
      }
      newest = std::max(newest, created);
      return true;
    });
    if (!read) return db_fail(read.error());
  }
  // Zero means no stored turn, or none with a time above 0, so there is no time to append after.
  if (newest == 0) return std::uint32_t{0};
  index.has_node_ids = !index.node_ids.empty();

  std::size_t anchor = turns.size();
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (is_stored_provider_turn(index, turns[i])) {
      anchor = i;
      break;
    }
  }
  // Without an anchor the new turns have no known place; with the anchor last, nothing follows it.
  if (anchor == turns.size() || anchor + 1 == turns.size()) return std::uint32_t{0};

  std::uint32_t inserted = 0;
  std::optional<TurnWriter> writer;
  for (std::size_t i = anchor + 1; i < turns.size(); ++i) {
    const ProviderImportTurnInput& turn = turns[i];
    // Counts skipped turns too: with newest 1000 and the anchor at 3, a skipped turn 4 leaves turn
    // 5 at 1020.
    const std::int64_t position = static_cast<std::int64_t>(i - anchor);
    if (!is_conversational_turn(turn)) continue;
    std::string role = trim_unicode(turn.role);
    std::string text = trim_unicode(turn.plain_text);
    if (is_stored_provider_turn(index, turn)) continue;

    const std::int64_t created_at = newest + 10 * position;
    std::optional<std::string> html = kept_rendered_html(turn);
    if (!writer) {
      auto prepared = TurnWriter::prepare(db, TurnClash::keep);
      if (!prepared) return db_fail(prepared.error());
      writer.emplace(std::move(*prepared));
    }
    TurnRow row;
    // The time is part of the id, so two new turns with the same role and words are given
    // different inputs.
    row.turn.id = stable_turn_id(thread_id, role, created_at, html ? *html : text);
    row.turn.thread_id = thread_id;
    row.turn.role = role;
    row.turn.content_rendered_html = html;
    row.turn.content_raw_json = imported_turn_raw_json(turn, source);
    row.turn.created_at = created_at;
    row.turn.has_images = captured_has_images(turn);
    row.turn.provider_created_at = turn.created_at;
    row.sync_state = sync_state_text(TurnSyncState::provider_confirmed);
    row.provider_node_id = captured_node_id(turn);
    // Returning here does not undo earlier inserts; preserve logs the error and goes on, so they
    // stay if it commits.
    if (auto r = writer->write(row); !r) return db_fail(r.error());
    inserted += static_cast<std::uint32_t>(db.changes());
  }
  return inserted;
}

}  // namespace orv

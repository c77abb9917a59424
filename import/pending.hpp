#pragma once
// What only the local copy knows, kept through an import, and what only the provider knows,
// taken over: the repair of a bridged reply stored short while it streamed, and the turns that
// still wait for the provider's confirmation.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/inputs.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// Rewrites the thread's newest assistant turn with the capture's last reply when that turn is a
// local bridged reply and the two are the same message: tied by node id or by the question
// before them (any lengths), or else grown by more than 120 characters and 15% with the same
// first substantial line. Its send attempt is confirmed, best effort. None: nothing written.
// The same judgement without writing: the stored reply and the captured one (its index).
struct BridgeReplyRepair {
  TurnRecord turn;         // the stored reply as it is
  std::string attempt_id;  // its send attempt, empty when none
  std::size_t reply = 0;   // the capture's turn that replaces it
  bool by_node = false;
  std::size_t stored_chars = 0, provider_chars = 0;
};
Result<std::optional<BridgeReplyRepair>> find_partial_bridge_reply_repair(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns);
// Writes a repair found so; answers the stored reply as rewritten.
Result<TurnRecord> write_bridge_reply_repair(Db& db, const BridgeReplyRepair& repair,
                                             const std::vector<ProviderImportTurnInput>& turns,
                                             const std::string& source);
Result<std::optional<TurnRecord>> repair_partial_bridge_reply(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns,
    const std::string& source);

// A turn in provider_pending or provider_abandoned, with the "text" of its raw JSON.
struct PendingLocalTurn {
  std::string id;
  std::string role;
  std::optional<std::string> content_rendered_html;
  std::optional<std::string> content_raw_json;
  std::int64_t has_images = 0;
  std::optional<std::string> attempt_id;
  std::string sync_state;
  std::optional<std::string> provider_node_id;
  std::optional<double> provider_created_at;
  std::string text;
};
struct PendingTurn {
  std::string id;
  std::string role;
  std::string text;
};

// Row readers of the two pending queries, columns in the order of the records.
DbResult<PendingLocalTurn> pending_local_turn_from_row(const Stmt& row);
DbResult<PendingTurn> pending_turn_from_row(const Stmt& row);

// Before a rebuild: the thread's pending turns the capture does not carry, neither by node id
// nor by position (the k-th stored turn of some words, any role, is carried only when the
// capture holds those words k times or more), on either service.
Result<std::vector<PendingLocalTurn>> local_only_pending_turns(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns);

// The thread's turns in time order (ids and collapsed texts, and when `roles` is given their
// roles: "user", "assistant", or empty for any other), each with the number of earlier turns
// of the same words (and role, when `roles` is given); 0 for a turn without words.
DbResult<std::vector<std::size_t>> stored_word_occurrences(Db& db, const std::string& thread_id,
                                                           std::vector<std::string>* ids,
                                                           std::vector<std::string>* roles,
                                                           std::vector<std::string>* texts);

// Inside the rebuild, after the N captured turns went in at base + 10 x i: the kept turns again
// under their own ids at base + 10 x (N + k), k from 1. A failing insert is passed over.
// Answers the rows inserted.
std::size_t reinsert_local_only_turns(Db& db, const std::string& thread_id,
                                      const std::vector<PendingLocalTurn>& kept, std::int64_t base,
                                      std::size_t captured_count);

// When the stored copy is kept: confirms each pending turn whose (trimmed role, collapsed text)
// the capture carries, the k-th stored turn of a text by the k-th captured one (with its node
// id and time), unless that node is another stored turn's. A failing update is passed over.
// Answers the rows matched.
Result<std::size_t> confirm_pending_turns_against_capture(
    Db& db, const std::string& thread_id, const std::vector<ProviderImportTurnInput>& turns);

// A send a start left waiting for this sync: its page was cleared to press send, and no
// acceptance reached the store before the program ended.
struct SendAwaitingSync {
  std::string attempt_id;
  std::string user_turn_id;
  bool carried = true;  // the provider may have it: never offered again
};

// Before an import is applied: the thread's sends awaiting it, each judged against the capture.
// Not carried only when the capture lacks the message's words (as local_only_pending_turns
// reads them) and every user message the capture holds is one the stored copy already knows;
// any doubt counts as carried, so a message the provider may have is never sent twice.
Result<std::vector<SendAwaitingSync>> sends_awaiting_sync(Db& db, const std::string& thread_id,
                                                         const std::vector<ProviderImportTurnInput>& turns);

// After an accepted import: a carried send stays sent (its reply came with the capture, or
// comes with a later sync); one not carried fails as never gone out and its message is offered
// again. Sends that were settled meanwhile are left alone.
Status settle_sends_awaiting_sync(Db& db, const std::vector<SendAwaitingSync>& sends, std::int64_t now);

}  // namespace orv

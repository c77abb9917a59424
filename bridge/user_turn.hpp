#pragma once
// The user's message stored before any provider page sees it, and the one rule by which the
// bridge and the import read the plain text of a stored turn.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/inputs.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// threadId, role and attemptId must not be blank: "thread_id, role, and attempt_id are
// required". Checked before any connection is opened.
Status check_provider_user_turn(const ProviderUserTurnInput& input);

// Stores the turn (provider_pending unless a non-blank syncState says otherwise), records the
// attempt as local_pending linked to it, and touches the thread's last_updated; each statement
// commits on its own, so what a failing later step leaves behind stays stored. `clock` gives
// created_at (tests pass a fixed one).
Result<TurnRecord> append_provider_user_turn(
    Db& db, const ProviderUserTurnInput& input,
    const std::function<Result<std::int64_t>()>& clock = [] { return now_ms(); });

// Takes back what storing the user turn did to its thread's time, before the turn is deleted
// unsent: a thread whose last_updated is still the turn's own gets the time of its newest other
// turn, or with none the time a thread made here was made (its placeholder id carries it), so a
// New Chat whose message never went out keeps its own time. A thread touched since keeps its.
DbStatus restore_thread_time_before_withdraw(Db& db, const std::string& thread_id, const std::string& turn_id);

// The compact raw JSON of a user turn: attachments (dataUrl, mimeType, name), attemptId,
// syncState, text, in that order.
std::string user_turn_raw_json(const std::optional<std::vector<BridgeAttachmentInput>>& attachments,
                               const std::string& attempt_id, const std::string& sync_state,
                               const std::string& text);

// The first that is not blank, trimmed: the raw JSON's string member "text", the artifact
// source, the rendered HTML reduced to text; else the empty text. Never fails.
std::string stored_turn_text(const std::optional<std::string>& content_raw_json,
                             const std::optional<std::string>& artifact_source,
                             const std::optional<std::string>& content_rendered_html);
std::string turn_plain_text(const TurnRecord& turn);

}  // namespace orv

#pragma once
// The reply of a bridged send as the page delivers it: partial texts, which only refresh the
// workspace, and final texts, stored as the attempt's one assistant turn (found again by the
// attempt id in its raw JSON, so a repeated final or finish rewrites instead of adding a turn).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// A finish that names the message of another send's stored reply.
inline constexpr const char* kReplyOfAnotherSendText =
    "That reply is another send's message; nothing was stored for this send.";

// Unicode characters (scalar values), not bytes.
std::size_t unicode_length(std::string_view text);

// The shrink guard: true when the candidate is to be ignored against the stored reply, that is
// when the trimmed candidate is not empty and, counted in characters, candidate + 120 < stored
// and stored * 0.9 > candidate.
bool is_shorter_reply(const TurnRecord& stored, std::string_view candidate);

struct StreamedTurn {
  std::string thread_id;
  std::string service;
  std::string attempt_id;
  std::string assistant_text;
  std::optional<std::string> assistant_rendered_html;
  std::optional<std::vector<std::string>> image_urls;
  bool is_final = false;
  std::optional<std::string> remote_thread_id;  // the conversation, once the page knows it
};

// Binds a New Chat to the provider conversation its send went to, as soon as a report names it:
// only a thread of local origin still on its "local-" placeholder; a conversation another
// thread of the service holds is refused by the store (logged, nothing changed). A blank id
// does nothing. A kill after this leaves a thread the next sync imports.
void bind_local_thread(Db& db, const std::string& thread_id, const std::optional<std::string>& remote_thread_id);

// stream_provider_bridge_turn. A partial only marks the attempt as receiving its reply (which
// counts as acceptance for a Claude send) and emits the transient turn (its id the attempt id)
// and "streaming"; a final stores or rewrites the attempt's reply (or keeps a much longer
// stored one) and emits the turn and "stream_final".
Result<TurnRecord> stream_provider_bridge_turn(
    App& app, const StreamedTurn& input,
    const std::function<Result<std::int64_t>()>& clock = [] { return now_ms(); });

struct FinishedTurn {
  std::string thread_id;
  std::string service;
  std::optional<std::string> attempt_id;
  std::string assistant_text;
  std::optional<std::string> assistant_rendered_html;
  Json capture_diagnostics;  // null when absent
  std::optional<std::vector<std::string>> image_urls;
  std::optional<std::string> remote_url;
  std::optional<std::string> remote_thread_id;
  std::optional<std::string> source_node_id;
};

// finish_provider_bridge_turn: a new reply, a rewrite of the attempt's stored one, or the
// stored one kept against a much shorter final; a New Chat is bound to the provider
// conversation named (bind_local_thread); the attempt becomes local_final_pending_confirmation; the turn event,
// then "done". A binding the database refuses is logged and the reply still finishes.
Result<TurnRecord> finish_provider_bridge_turn(
    App& app, const FinishedTurn& input,
    const std::function<Result<std::int64_t>()>& clock = [] { return now_ms(); });

}  // namespace orv

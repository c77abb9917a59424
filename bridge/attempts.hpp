#pragma once
// The send-attempt record: its two vocabularies (attempt status, turn sync state), the map from
// a page's progress word to a status, and the statements that move an attempt row.
//
// Every move is one statement whose condition reads the row it writes, so a page report, a
// restarted send and the watchdog can race on one attempt and each applies its own rule to
// whatever it finds.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// The `status` column of `send_attempts`.
enum class SendAttemptStatus {
  local_pending,
  sending,
  accepted,
  streaming,
  local_final_pending_confirmation,
  confirmed,
  failed,
  abandoned,
  superseded,
  // The user stopped the send: an end of its own, which no watchdog fails and no retry offers.
  stopped,
};

// The `sync_state` column of `turns`.
enum class TurnSyncState {
  provider_pending,
  provider_abandoned,
  provider_confirmed,
  provider_imported,
  retry_superseded,
};

inline constexpr std::array<SendAttemptStatus, 10> kAllSendAttemptStatuses{
    SendAttemptStatus::local_pending,
    SendAttemptStatus::sending,
    SendAttemptStatus::accepted,
    SendAttemptStatus::streaming,
    SendAttemptStatus::local_final_pending_confirmation,
    SendAttemptStatus::confirmed,
    SendAttemptStatus::failed,
    SendAttemptStatus::abandoned,
    SendAttemptStatus::superseded,
    SendAttemptStatus::stopped,
};

std::string_view status_text(SendAttemptStatus status);
std::string_view sync_state_text(TurnSyncState state);
// Exact words only.
std::optional<SendAttemptStatus> parse_send_attempt_status(std::string_view text);

// The words of "provider-bridge-status" (`BridgeProgressStatus`): what pages report and what
// the native side emits itself. The event always carries the word, never the stored status.
inline constexpr std::array<std::string_view, 18> kBridgeProgressWords{
    "started", "timing", "navigating", "thread_loading", "composer_found", "attaching",
    "recovering", "waiting", "prompt_ready", "sent", "accepted", "streaming",
    "stream_final", "done", "failed", "needs_login", "stalled_before_accept",
    "stalled_after_accept",
};

// The attempt status a word stands for; none for every other word ("timing" among them).
// Compared exactly: case and length count.
std::optional<SendAttemptStatus> attempt_status_for_word(std::string_view word);
// "failed", "needs_login", "stalled_before_accept", "stalled_after_accept": the words whose
// message becomes the attempt's last error.
bool is_failure_word(std::string_view word);

// Creates the attempt row, or brings it back to an early status when a send is stored or
// (re)started. A stored accepted, streaming, local_final_pending_confirmation or confirmed
// status is kept against local_pending and sending; any other is replaced. thread_id, service,
// local_assistant_turn_id and created_at are never changed on an existing row; a null remote
// thread id or user turn id keeps the stored one; updated_at becomes now and last_error null.
// One statement on the caller's connection, no transaction of its own.
Status upsert_send_attempt(Db& db, const std::string& attempt_id, const std::string& thread_id,
                           const std::string& service,
                           const std::optional<std::string>& remote_thread_id,
                           const std::optional<std::string>& local_user_turn_id,
                           SendAttemptStatus status);

// The guarded move to `mapped` at time `now`: the status is kept when it is
// local_final_pending_confirmation, confirmed, superseded or stopped, streaming against sending or accepted,
// accepted against sending, accepted or streaming against failed; else it becomes `mapped`.
// updated_at is always set; last_error keeps its value only where an accepted or streaming
// row ignored a failure, else it becomes `last_error`. When `mapped` is failed, the attempt's
// pending user turns become provider_abandoned, but only while the row is failed after the
// move. An id without a row changes nothing and is no error.
Status apply_attempt_status(Db& db, const std::string& attempt_id, SendAttemptStatus mapped,
                            std::int64_t now, const std::optional<std::string>& last_error);

// A page's word on the caller's connection: mapped, then applied at now_ms(). A word without
// a status writes nothing and succeeds.
Status apply_bridge_status(Db& db, const std::string& attempt_id, std::string_view word,
                           const std::optional<std::string>& last_error);

// The same on a connection of its own to the database file, opened before the word is looked
// at, so a report fails when the database cannot be opened even if its word changes nothing.
Status apply_bridge_status_to_attempt(const std::filesystem::path& database_path,
                                      const std::string& attempt_id, std::string_view word,
                                      const std::optional<std::string>& last_error);

// The stored reply of an attempt and its new status, with no guard on the current status but
// one: a stopped attempt stays stopped (the reply the provider kept is stored all the same);
// last_error is cleared. On the caller's connection (inside its transaction if it has one).
Status record_send_attempt_reply(Db& db, const std::string& attempt_id,
                                 const std::string& assistant_turn_id, SendAttemptStatus status);

// What a page call wants of an attempt: a progress word that moves it (one of the words before
// acceptance, which would make it sending again, or a later one), a partial reply, or a final
// reply (a final stream or the finish).
enum class AttemptAct { progress_before_accept, progress, partial, final_reply };

// Whether the attempt may still take that act: one whose thread was deleted takes none, nor does
// a superseded one; a stopped or
// finished (local_final_pending_confirmation) one takes only a final reply; a failed one takes
// no word from before acceptance (its failure stands, offered for a retry; news that the
// provider took it still counts). A refusal is a text that says why; an id without a row may
// act (nothing stored names it).
Status check_attempt_may_act(Db& db, const std::string& attempt_id, AttemptAct act);

// A report that names a conversation which cannot be its send's.
inline constexpr const char* kNotTheSendsConversationText =
    "That conversation is not this send's; nothing was stored for it.";

// Whether a report of this attempt in this thread may name this provider conversation: not
// when the send went to another conversation, when the thread holds another one (unless the
// send itself went to the one named), or when another thread of the service holds it, now or
// before a fresh session. A blank or placeholder id names none and passes.
Status check_conversation_of_send(Db& db, const std::string& attempt_id, const std::string& thread_id,
                                  const std::optional<std::string>& remote_thread_id);

// Marks an attempt of this service stopped when it is still on its way (local_pending,
// sending, accepted, streaming); any other status, and an id without a row, stay as they are.
// One pressed and not yet taken (local_pending or sending with its click noted) keeps
// kStoppedMayHaveGoneOutText, for the next sync of its thread to settle.
Status mark_send_attempt_stopped(Db& db, const std::string& attempt_id, const std::string& service,
                                 std::int64_t now);

// The page is about to press the provider's send button for this attempt: the time is kept
// (the first one) so a start after a kill knows the provider may have the message. True when
// the attempt is still on its way (local_pending, sending, accepted, streaming) and the page
// may press; false for any other status and an id without a row, and then nothing changes.
Result<bool> note_send_click(Db& db, const std::string& attempt_id, std::int64_t now);

// The page's send request for this attempt is leaving with the provider's id of the message:
// kept (the first one) on an attempt whose click was noted. A text when the id is blank, when the
// attempt already carried another message or another attempt carried this one; then nothing
// changes. An id without a row, or one not clicked, changes nothing.
Status note_sent_message(Db& db, const std::string& attempt_id, const std::string& message_id);

// A streamed reply text has reached the native side for this attempt. The Claude page never
// reports acceptance, so for a Claude attempt the first streamed text stands for it: the
// attempt moves to streaming (through the guard), and the accept deadline no longer fails a
// send whose reply is already arriving, which would offer it for a duplicate retry. Attempts
// of other services, and ids without a row, are left alone.
Status note_streamed_reply(Db& db, const std::string& attempt_id);

}  // namespace orv

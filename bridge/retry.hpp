#pragma once
// Retries of sends that failed: which user turns may be offered for a retry, the guard a retry
// passes before anything is resent, and the retirement of the failed turn once its replacement
// is stored, so one message can never be retried (and so sent) twice.
//
// Each function opens its own connection to the database file first; failing to open is the
// answer before any argument is looked at. Ids go into the statements unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bridge/state.hpp"
#include "commands/app.hpp"
#include "commands/input_reader.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/result.hpp"

namespace orv {

// The statement of list_failed_turn_ids (its plan is checked by the tests).
extern const std::string kFailedTurnIdsQuery;

inline constexpr const char* kRetryIdsRequired = "thread_id and turn_id are required";
inline constexpr const char* kRetryTurnGone = "That failed message is no longer available to retry.";
inline constexpr const char* kRetryNotRetryable =
    "That message is no longer in a retryable state. Orvanel kept the current conversation "
    "unchanged.";
inline constexpr const char* kRetryStale =
    "This Retry control is stale because newer conversation turns exist. Nothing was resent.";
inline constexpr const char* kRetryUnbound =
    "Orvanel could not verify the current provider conversation for this retry.";
inline constexpr const char* kRetryRunning =
    "A retry of this message is already running. Nothing was resent.";
inline constexpr const char* kSupersedeIdsRequired =
    "original_turn_id and replacement_turn_id are required";
inline constexpr const char* kSupersedeOriginalMissing = "The original retry turn was not found.";
inline constexpr const char* kSupersedeReplacementMissing =
    "The replacement retry turn was not stored.";
inline constexpr const char* kSupersedeInvalid =
    "Retry replacement validation failed; the original message was preserved.";

inline constexpr const char* kWithdrawTurnGone = "That message is no longer stored in this chat.";
inline constexpr const char* kWithdrawNotEnded =
    "Only the message of a send that failed or was stopped before it went out can go back to the "
    "composer; this one stays in the chat.";
inline constexpr const char* kWithdrawKeptForRetry =
    "This chat has a provider conversation, so its failed message stays there, offered for Retry.";
inline constexpr const char* kWithdrawMayHaveGoneOut =
    "That message may have reached the provider, so it stays in the chat.";

// How long a passed validation keeps the turn for its retry at most.
inline constexpr std::int64_t kRetryReservationMs = 120000;

// The user turns of the thread that failed (abandoned, or pending while their attempt is
// failed), whose attempt the provider did not take after all (not accepted, streaming, stored,
// confirmed, nor stopped by the user), and that no later assistant turn answered; in the order
// the database yields them.
Result<std::vector<std::string>> list_failed_turn_ids(const ReadStore& store,
                                                      const std::string& thread_id);

// Checks, in order: both ids given; the turn exists in that thread; it is a failed user turn
// whose attempt did not go on (a pending one whose attempt failed is marked abandoned here,
// and stays so whatever follows);
// nothing newer arrived in the thread; the thread has a real provider conversation.
Result<RetryTurnRecord> validate_retry_turn(const std::filesystem::path& database_path,
                                            const std::string& thread_id,
                                            const std::string& turn_id);

// Retires an abandoned user turn in favour of its stored replacement, with the old attempt
// (when failed or abandoned) marked superseded, in one transaction: any failure leaves both
// turns and both attempts as they were. `clock` stamps the attempt (tests pass a failing one).
Status supersede_retry_turn(
    const std::filesystem::path& database_path, const std::string& original_turn_id,
    const std::string& replacement_turn_id,
    const std::function<Result<std::int64_t>()>& clock = [] { return now_ms(); });

// Takes back the user turn of a send that ended without its message going out, so the message
// can go back to the composer instead of standing in the transcript as sent: a failed send in a
// thread with no provider conversation (no retry can check it against one), or a stopped send in
// any thread. Refused, with nothing changed, for any other turn and for a send the provider may
// have had (the page was cleared to press send, a reply was stored, it was accepted). Deletes
// only that turn; the attempt row stays as the record of the send. One transaction.
Status withdraw_unsent_turn(const std::filesystem::path& database_path, const std::string& thread_id,
                            const std::string& turn_id);

// The first passed validation of a turn keeps it for its retry: a second one within
// kRetryReservationMs is refused (kRetryRunning) until the retry is superseded (released).
Status reserve_retry_turn(RetryReservations& reservations, const std::string& turn_id,
                          std::int64_t now);
bool retry_turn_reserved(RetryReservations& reservations, const std::string& turn_id,
                         std::int64_t now);
void release_retry_turn(RetryReservations& reservations, const std::string& turn_id);

}  // namespace orv

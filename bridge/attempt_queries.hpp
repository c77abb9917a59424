#pragma once
// The reads the watchdog, the retry commands and the reply intake decide on. Each runs on the
// caller's connection (inside its transaction where it has one), prepares its statement
// afresh, binds by position and reads only the first row (core/rows.hpp). Where a missing row
// is an error it is the binding's no-row error (DbError::Kind::NoRows), which callers tell apart from the
// rest. None of them writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "core/sqlite.hpp"

namespace orv {

struct AttemptThreadAndService {
  std::string thread_id;
  std::string service;
};

struct RetryTurnFacts {
  std::string thread_id;
  std::string role;
  std::string sync_state;
  std::int64_t created_at = 0;
  std::optional<std::string> attempt_id;
  std::string service;
  std::string remote_thread_id;
};

// A user turn that may be taken back, with what its send left: the attempt's status and last
// error (none without a row), whether the page was cleared to press send, and whether a reply
// was stored for it or came after it in the thread.
struct UnsentTurnFacts {
  std::string role;
  std::string sync_state;
  std::string remote_thread_id;
  std::optional<std::string> status;
  std::optional<std::string> last_error;
  bool clicked = false;
  bool answered = false;
};

struct TurnToSupersede {
  std::string thread_id;
  std::string role;
  std::string sync_state;
  std::optional<std::string> attempt_id;
};

struct ReplacementTurn {
  std::string thread_id;
  std::string role;
  std::optional<std::string> attempt_id;
};

// The attempt's user turn; none when the column is null and when no row has the id.
DbResult<std::optional<std::string>> load_attempt_user_turn_id(Db& db, const std::string& attempt_id);

// The attempt's status; none when no row has the id.
DbResult<std::optional<std::string>> load_attempt_status(Db& db, const std::string& attempt_id);

// The turn of that id in that thread; no row: the no-row error.
DbResult<UnsentTurnFacts> load_unsent_turn_facts(Db& db, const std::string& turn_id,
                                                 const std::string& thread_id);

// No row: the no-row error.
DbResult<AttemptThreadAndService> load_attempt_thread_and_service(Db& db,
                                                                  const std::string& attempt_id);

// The turn joined with its thread; no row (also for a turn of another thread, or one whose
// thread row is gone): the no-row error.
DbResult<RetryTurnFacts> load_retry_turn_facts(Db& db, const std::string& turn_id,
                                               const std::string& thread_id);

// Rows with this id and status failed.
DbResult<std::int64_t> count_failed_attempt(Db& db, const std::string& attempt_id);

// Sends of the service handed to its page and not yet ended (sending, accepted, streaming),
// of any thread, whose row moved after `updated_after`.
DbResult<std::int64_t> count_sends_on_their_way(Db& db, std::string_view service,
                                                std::int64_t updated_after);

// Turns of the thread created strictly after `created_at`, of any role, retry_superseded ones
// left out.
DbResult<std::int64_t> count_newer_turns(Db& db, const std::string& thread_id,
                                         std::int64_t created_at);

// No row: the no-row error.
DbResult<TurnToSupersede> load_turn_to_supersede(Db& db, const std::string& original_turn_id);
DbResult<ReplacementTurn> load_replacement_turn(Db& db, const std::string& replacement_turn_id);

// The LIKE pattern that finds the member "attemptId" with this id in compact stored JSON: the
// id as the JSON writer escapes it, through like_contains_pattern, so a page-supplied "%" or
// "_" never matches the reply of another send.
std::string attempt_reply_pattern(std::string_view attempt_id);
// The member itself, `"attemptId":"<id>"` as compact JSON writes it: matched byte for byte.
std::string attempt_reply_member(std::string_view attempt_id);

// The newest assistant turn of the thread whose raw JSON names exactly the attempt, letter case
// included, read whole (provider_created_at too: an import may have confirmed it since); none
// when there is no such turn.
DbResult<std::optional<TurnRecord>> find_attempt_reply_turn(Db& db, const std::string& thread_id,
                                                           std::string_view attempt_id);

}  // namespace orv

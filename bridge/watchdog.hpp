#pragma once
// The send-attempt watchdog: one detached thread per hand-over of a send to a provider page.
// 60 s after its start it fails an attempt still local_pending or sending (and abandons its
// user turn); 150 s after that check it fails one still accepted or streaming. A check whose
// update changes nothing emits nothing, so several watchdogs of one attempt tell the pages once
// per deadline that really moved the row.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/state.hpp"
#include "commands/app.hpp"
#include "commands/events.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

inline constexpr std::int64_t kAcceptDeadlineMs = 60000;
inline constexpr std::int64_t kCompletionDeadlineMs = 150000;

inline constexpr const char* kStalledBeforeAcceptMessage =
    "The provider did not confirm this send. Your message is safe locally and can be retried.";
inline constexpr const char* kStalledAfterAcceptMessage =
    "The provider accepted this message, but Orvanel could not confirm a completed reply. Open "
    "the provider and sync before retrying to avoid a duplicate.";

// What a watchdog uses of the world, so tests run both deadlines in milliseconds.
struct WatchdogEnv {
  std::function<DbResult<Db>()> open_db;
  std::function<Result<std::int64_t>()> now_ms;
  std::function<void(std::int64_t ms)> sleep_ms;
  // Called on the watchdog's thread; hands the event to the main thread.
  std::function<void(const BridgeStatusPayload&)> emit;
  // Called on the watchdog's thread once the accept deadline failed an attempt: ends the send
  // in its page too, so a page script still waiting to press send never does. May be empty.
  std::function<void(const BridgeStatusPayload&)> end_in_page;
  // One standard-error line, without its line break.
  std::function<void(const std::string&)> error_line;
  // Called last on the watchdog's thread (tests wait on it); may be empty.
  std::function<void()> finished;
};

// The real clock, sleeps, database and standard error; events go to the pages from the main
// thread, and an attempt failed before accept is marked canceled in its page from there too, each logged first in the data folder's debug log as a page's report is. The app outlives every watchdog (it lives as long as the process).
// Its waits last `per_mille` thousandths of their real length.
WatchdogEnv default_watchdog_env(App& app, std::int64_t per_mille = 1000);

// One deadline on an open connection at time `now`: fails the attempt when its status is one
// of `statuses`. Answers the event to emit when the row changed, none when it did not (or no
// row has the id), or the database error's text. At the accept deadline the linked user turn
// becomes provider_abandoned whatever its state.
Result<std::optional<BridgeStatusPayload>> expire_stalled_send_attempt(
    Db& db, std::int64_t now, const std::string& attempt_id,
    const std::vector<std::string_view>& statuses, std::string_view word, std::string_view message);

// The same with its own connection and clock from `env`, emitting through it; true when it
// expired the attempt.
Result<bool> expire_stalled_send_attempt(const WatchdogEnv& env, const std::string& attempt_id,
                                         const std::vector<std::string_view>& statuses,
                                         std::string_view word, std::string_view message);

// The thread's body: sleep, accept check, sleep, completion check. A failed check leaves one
// line on standard error and never stops the next one.
void run_send_attempt_watchdog(const WatchdogEnv& env, const std::string& attempt_id);

inline constexpr const char* kReplyPageReloadedText =
    "The provider page reloaded while this reply was coming in; it arrives with the next sync.";

// A provider page's document was replaced while a reply was coming in: the send script of that
// reply ended with it, so nothing would report the reply again. Each such send of the service
// (accepted, streaming) last moved before `loaded_ms` is settled as taken by the provider, never
// offered for a retry, and waits for the next import to bring its reply; one that moved later
// was taken up by the new document. The events to tell the workspace are answered.
Result<std::vector<BridgeStatusPayload>> settle_sends_of_left_page(Db& db, std::int64_t now,
                                                                   const std::string& service,
                                                                   std::int64_t loaded_ms);
// The same on its own connection, emitting the events (main thread).
void settle_sends_of_left_page(App& app, const std::string& service, std::int64_t loaded_ms);

// A send kept for a provider page that then failed to load: its message never went out, so it
// fails at once (as a stall before acceptance: a thread without a provider conversation gives its
// text back) instead of at the accept deadline. The event to tell the workspace is answered; none
// when no send of that service waits.
Result<std::optional<BridgeStatusPayload>> fail_send_waiting_for_unreachable_page(Db& db, std::int64_t now,
                                                                                  BridgeState& bridge,
                                                                                  const std::string& service);
// The same on its own connection, emitting the event (main thread).
void fail_send_waiting_for_unreachable_page(App& app, BridgeState& bridge, const std::string& service);

// Starts the watchdog on a detached thread and returns at once; nothing joins or cancels it.
// With the waits the bridge's state gives.
void spawn_send_attempt_watchdog(App& app, const BridgeState& bridge, std::string attempt_id);
void spawn_send_attempt_watchdog(WatchdogEnv env, std::string attempt_id);

}  // namespace orv

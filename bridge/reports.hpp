#pragma once
// What a provider page reports about the send it drives: progress words and failures, each
// logged, applied to the attempt through the guarded status map and passed on unchanged as
// "provider-bridge-status". And the one rule every page-script command of a send checks first:
// a page acts only for its own window's service, and only on an attempt of that thread and
// service.
#include <optional>
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "platform/platform.hpp"

namespace orv {

// Whether the caller may act on this send. A provider window may speak only for its own
// service, and only of an attempt that exists with exactly this thread and service (or of none
// at all, where `attempt_required` is false). The workspace may name an attempt that has no row
// yet; an attempt row of another thread or service refuses every caller. Refusals are texts;
// nothing is changed.
Status check_bridge_caller(Db& db, const CallOrigin& from, const std::string& thread_id,
                           const std::string& service, const std::optional<std::string>& attempt_id,
                           bool attempt_required);

struct BridgeReport {
  std::string thread_id;
  std::string service;
  std::optional<std::string> attempt_id;
  std::string status;
  std::optional<std::string> message;
};

// provider_bridge_status: the standard-output and debug-log lines, the attempt moved by the
// word (a failure word hands its message on as last_error), then the event with the word as
// reported. An error of the move is answered and emits nothing.
Status provider_bridge_status(App& app, const BridgeReport& report);
// provider_bridge_failed: one debug-log line, "failed" applied with the message, the event.
Status provider_bridge_failed(App& app, const BridgeReport& report);

}  // namespace orv

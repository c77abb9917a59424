#pragma once
// What the sends keep between calls: the attachments parked for the pages, the ChatGPT send
// held for its conversation's page, the retries under way, the branch switches the user
// approved and how long the watchdog waits. Made once by the composition root and handed to
// the bridge's binder.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/inputs.hpp"
#include "core/json.hpp"

namespace orv {

struct BridgeAttachmentStore {
  std::mutex mu;
  std::map<std::string, std::vector<BridgeAttachmentInput>> by_attempt;
};

// A ChatGPT send kept natively until a page of the provider's origin showing its conversation
// has loaded: a page that is still loading, or the first blank one, would lose what it is
// given. At most one; a later hand-off replaces it. Main thread only.
struct PendingBridgeHandoff {
  std::string attempt_id;
  std::string target;  // the conversation it waits for; empty: any page of the provider
  Json payload;
  std::int64_t stored_at = 0;
};

// A ChatGPT edit kept until a page showing its conversation has loaded, as a send is: the
// script is ready, made for that conversation, and refuses to act in any other. At most one.
// Main thread only.
struct PendingEdit {
  std::string thread_id;
  std::string target;
  std::string script;
  std::int64_t stored_at = 0;
};

// Turns a retry has passed validation for, with the time; a second validation of one of them
// is refused until that retry has stored its replacement or the reservation has run out.
struct RetryReservations {
  std::mutex mu;
  std::map<std::string, std::int64_t> reserved_at;
};

// Threads whose next import may replace the stored branch with the provider's (the import
// reads and clears them).
struct BranchSwitchStore {
  std::mutex mu;
  std::set<std::string> thread_ids;
};

struct BridgeState {
  BridgeAttachmentStore attachments;
  std::optional<PendingBridgeHandoff> pending_handoff;
  std::optional<PendingEdit> pending_edit;
  // Attempts the workspace stopped, newest last, kept so that a send of one arriving after its
  // Stop never goes out (main thread only).
  std::vector<std::string> stopped_attempts;
  RetryReservations retry_reservations;
  BranchSwitchStore branch_switches;
  // How long the send watchdog's waits last, in thousandths of their real length; the
  // end-to-end build shortens them so a stalled send fails within seconds.
  std::int64_t watchdog_per_mille = 1000;
};

}  // namespace orv

#pragma once
// A ChatGPT New Chat whose send was cut off after its click and before any report named its
// conversation: when the message arrived, a sync brings that conversation as one no thread
// holds. Joined to the New Chat (bound, then imported into it) on the send's own evidence, the
// message id its request carried, the message is stored once and its send settles, instead of
// showing twice. When a complete listing holds no conversation that may be the send's, the
// message never arrived and is offered again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "import/decision.hpp"

namespace orv {

// How far the provider's clock may stand from ours: a listed conversation changed since a
// cut-off send's click less this may be the one it made.
inline constexpr std::int64_t kNewChatClockSlackMs = 15 * 60'000;
// How long after a click the provider's list may still lack the conversation it made.
inline constexpr std::int64_t kNewChatListingLagMs = 30'000;

// Before an import: when the conversation is held by no thread (or only by the empty row its
// listing made) and exactly one ChatGPT New Chat awaits confirmation of a clicked send whose
// noted message id (the one its own request carried) is the id of a user message of the
// capture, binds the New Chat to it (bind_local_thread), drops the listing's empty row, and
// leaves the send for this sync to settle. Words and times never join: a send without a noted
// id joins nothing, and waits for settle_new_chat_sends_not_listed. Answers whether it joined.
Result<bool> join_new_chat_send(Db& db, const ImportRequest& request);

// After a listing: the listed conversations of the service no thread has imported that some
// New Chat's cut-off send could have made (changed no earlier than its click less the clock
// slack), for imports that may join them. None when no New Chat waits.
Result<std::vector<std::string>> conversations_a_new_chat_may_join(Db& db, const std::string& service);

// After a listing of `listed` (their provider ids) that holds every conversation of the service
// changed since `covered_since` (none: the listing cannot say so): each cut-off New Chat send
// clicked at least the listing lag ago, whose click less the clock slack the listing covers, with
// no conversation of this listing left unimported that may be its (one stored from an earlier
// listing and gone from this one is not) and no stored user turn of its noted message, did not
// arrive. It
// fails with kSendNotArrivedText and its user turn is abandoned, so the workspace gives its
// message back. Answers how many were settled.
Result<std::size_t> settle_new_chat_sends_not_listed(Db& db, const std::string& service,
                                                     const std::vector<std::string>& listed,
                                                     std::optional<std::int64_t> covered_since, std::int64_t now);

}  // namespace orv

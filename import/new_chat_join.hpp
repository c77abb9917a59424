#pragma once
// A ChatGPT New Chat whose send was cut off after its click and before any report named its
// conversation: when the message arrived, a sync brings that conversation as one no thread
// holds. Joined to the New Chat (bound, then imported into it), the message is stored once and
// its send settles, instead of showing twice.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "import/decision.hpp"

namespace orv {

// How far the provider's clock may stand behind ours when a conversation's creation is set
// against the click of the send that made it.
inline constexpr std::int64_t kNewChatJoinSlackMs = 60'000;

// Before an import: when the conversation is held by no thread (or only by the empty row its
// listing made) and exactly one ChatGPT New Chat awaits confirmation of a clicked send whose
// stored message is the capture's first user message (compared as the import compares turns),
// and the conversation was created no earlier than that click less the slack, binds the New
// Chat to it (bind_local_thread), drops the listing's empty row, and leaves the send for this
// sync to settle. Nothing when the conversation's creation time is unknown, or when a second
// New Chat or a second conversation no thread has taken could be the match. Answers whether
// it joined.
Result<bool> join_new_chat_send(Db& db, const ImportRequest& request);

// After a listing: the listed conversations of the service no thread has imported that some
// New Chat's cut-off send could have made (changed no earlier than its click less the slack),
// for an import that may join them. None when no New Chat waits.
Result<std::vector<std::string>> conversations_a_new_chat_may_join(Db& db, const std::string& service);

}  // namespace orv

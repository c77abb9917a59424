#pragma once
// The stored format: nine tables, seven indexes, the columns later versions added, and the
// repair of sends a restart interrupted. No version number: every start re-runs the
// idempotent steps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// Schema, migrations and start-up repair on a given connection.
Status init_db_on(Db& db);

// Whether init_db_on would leave the schema as it is: every table, index and trigger it makes
// and every column it adds are there. Reads only (a read-only connection will do).
bool schema_is_current(Db& db);

// Whether the database holds another program's tables: it has tables, but no `threads` (or a
// `turns`) with the columns every version of this store has had. Reads only.
DbResult<bool> holds_foreign_tables(Db& db);

// Adds the column when the table has none of that exact name.
Status ensure_column(Db& db, std::string_view table, std::string_view column,
                     std::string_view definition);

// At start every send still on its way belongs to a process that is gone (the data folder's
// lock keeps a second one out), whatever its age. One that never went out (local_pending,
// sending, its page never cleared to press send) fails and its message is offered again; one
// the provider took (accepted, streaming) is never offered again: it waits for the next sync to
// bring its reply. One whose page was cleared to press send but whose acceptance never reached
// the store waits for the next sync of its thread, which tells whether the provider has it. Pending user turns
// left without a send that can still answer them are marked abandoned.
Status repair_interrupted_sends(Db& db, std::int64_t now_ms);

// The last errors the repair writes; the workspace finds the sends it settled by them.
inline constexpr const char* kSendNeverWentOutText =
    "Orvanel closed before this message went out. Send it again when ready.";
inline constexpr const char* kReplyAwaitedText =
    "Orvanel closed while this reply was coming in; it arrives with the next sync.";
// Kept only until that sync: the import settles the send by what the provider holds.
inline constexpr const char* kSendMayHaveGoneOutText =
    "Orvanel closed just as this message was going out; the next sync tells whether it arrived.";

// A send stopped after its press was noted and before the provider took it: like a kill there,
// only the provider knows whether it arrived, and the next sync of its thread tells.
inline constexpr const char* kStoppedMayHaveGoneOutText =
    "Stopped just as this message was going out; the next sync tells whether it arrived.";
// What a send settled by the provider's own copy as never arrived says: its message is offered
// again (a bound thread's Retry, a New Chat's composer).
inline constexpr const char* kSendNotArrivedText =
    "This message never reached the provider. Send it again when ready.";

// A New Chat has no conversation bound yet, so no sync of its thread will ever come: if the
// message arrived, the provider's conversation list brings it as a thread of its own.
inline constexpr const char* kNewChatMayHaveGoneOutText =
    "Orvanel closed just as this message was going out as a new conversation; if it arrived, the "
    "provider's conversation list brings it with the next sync.";

// What the workspace tells the user of the sends this start's repair settled (the rows it
// wrote at or after `since_ms`): one text per kind, none when there were none.
Result<std::vector<std::string>> settled_send_notices(Db& db, std::int64_t since_ms);

}  // namespace orv

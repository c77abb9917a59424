#pragma once
// The stored format: nine tables, seven indexes, the columns later versions added, and the
// repair of sends a restart interrupted. No version number: every start re-runs the
// idempotent steps.
#include <cstdint>
#include <string_view>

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

// Sends still live and last touched before the cutoff are abandoned; pending user turns left
// without a live send are marked abandoned.
Status repair_interrupted_sends(Db& db, std::int64_t cutoff_ms, std::int64_t now_ms);

// Five minutes: a send not touched for longer did not survive the restart.
inline constexpr std::int64_t kInterruptedSendCutoffMs = 300000;

}  // namespace orv

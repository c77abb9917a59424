#pragma once
// `turn_text(raw)`: what json_extract(raw, '$.text') answers, read faster. A turn's text is read
// for every turn a scan or a find passes, and SQLite's own JSON reader was most of that cost.
#include <sqlite3.h>

namespace orv {

// Adds the function to one connection; its reader is the connection's own, freed with it.
int add_turn_text_function(sqlite3* db);

}  // namespace orv

#pragma once
// What the search index is made of in the store: its tables and triggers as this version makes
// them, and the small reads its build, its check and its queries share. Used by the
// search_index_* sources alone; the program's own face of the index is core/search_index.hpp.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"

namespace orv::search_index_parts {

// The text the index holds for a turn of row `row` (SQL).
std::string indexed_text(const char* row);
// The select of each turn's last two characters, as the tails table keeps them.
std::string tails_select(const char* rowid, const std::string& text, const char* from = "");
std::string insert_trigger();
std::string delete_trigger();
std::string update_trigger();

inline constexpr const char* kIndexTable =
    "CREATE VIRTUAL TABLE turns_search USING fts5(text, content='', tokenize='trigram')";
inline constexpr const char* kTailsTable =
    "CREATE TABLE turns_search_tails (turn INTEGER PRIMARY KEY, t1 TEXT, t2 TEXT)";
inline constexpr const char* kTailsPairIndex = "CREATE INDEX turns_search_tails_pair ON turns_search_tails (t1, t2)";
inline constexpr const char* kTailsLastIndex = "CREATE INDEX turns_search_tails_last ON turns_search_tails (t2)";

inline constexpr const char* kDropTriggers =
    "DROP TRIGGER IF EXISTS turns_search_insert; DROP TRIGGER IF EXISTS turns_search_delete; "
    "DROP TRIGGER IF EXISTS turns_search_update";

// The name an old index is moved to while it is dropped in pieces.
inline constexpr const char* kOldIndex = "turns_search_old";

DbResult<std::int64_t> one_int(Db& db, std::string_view sql);
bool table_exists(Db& db, const std::string& name);

// The index's table, tails and triggers are exactly this version's.
bool schema_is_ours(Db& db);

// The first few characters of a text, enough for the tokenizer.
std::string leading_chars(std::string_view text, std::size_t chars);

}  // namespace orv::search_index_parts

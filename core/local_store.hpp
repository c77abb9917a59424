#pragma once
// The local store in a data folder, as start-up opens it and as every caller reaches it.
// Core functions over the store take the database file's path as their first parameter and
// open their own connection with open_store; none keeps a path of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

inline constexpr const char* kDatabaseFileName = "orvanel.sqlite";

// "<folder>/orvanel.sqlite".
std::filesystem::path local_store_path(const std::string& data_dir);

// Null when a new file can be made in the folder; else "the data folder {dir} cannot be
// written: {reason}".
Status check_data_folder_writable(const std::string& data_dir);

// Start-up's store steps, in order: creates the folder (owner-only, with missing parents; an
// existing one left open by an earlier version is tightened), refuses a folder it cannot write
// in, finishes or undoes a restore a
// crash cut short, replaces a malformed or missing database by the newest valid backup, refreshes today's backup slot
// (reporting its own failures), then creates or migrates the schema and repairs interrupted
// sends. The first failure ends it with its text.
Status open_local_store(const std::string& data_dir);

// A connection to the database at the path; "database path not initialized" for an empty one
// (a store that start-up has not opened yet).
DbResult<Db> open_store(const std::filesystem::path& db_path);

// The text in the first column of the row the query finds for the key (bound as ?1): none
// when there is no such row or the value is null. The path form opens its own connection.
DbResult<std::optional<std::string>> read_text_for_key(Db& db, std::string_view sql,
                                                       const std::string& key);
Result<std::optional<std::string>> read_text_for_key(const std::filesystem::path& db_path,
                                                     std::string_view sql, const std::string& key);

}  // namespace orv

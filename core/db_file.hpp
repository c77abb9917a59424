#pragma once
// Connections to a database file, and whether a file reads as one: the lowest layer of the
// store, which the store's start-up steps, its checks and every query reach it through.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orv {

// A fresh read-write connection to the database file; the file is created private when it is
// missing.
DbResult<Db> open_db_at(const std::filesystem::path& path);
// A read-only connection to an existing database file: nothing made, nothing written.
DbResult<Db> open_db_read_only_at(const std::filesystem::path& path);

// The first 16 bytes are "SQLite format 3" and a zero byte. Only a regular file can pass: a
// FIFO or a device is never opened for a blocking read.
bool has_sqlite_header(const std::filesystem::path& path);

// SQLite opens the file read-only and reads its list of tables: what it holds can still be got
// at, damage elsewhere in it or not. A zero-filled or empty file, or a link to nothing, fails.
bool sqlite_can_read(const std::filesystem::path& path);

// A read-write connection to the database at the path; "database path not initialized" for an
// empty one (a store that start-up has not opened yet).
DbResult<Db> open_store(const std::filesystem::path& db_path);
// A read-only connection: SQLite itself refuses every write through it, and a missing file is
// not made. The same answer for an empty path.
DbResult<Db> open_read_store(const std::filesystem::path& db_path);

// The store as a reader holds it: it opens read-only connections and nothing else. The
// dispatcher hands one, in place of the app, to the body of every command the table marks as
// only reading; before the store's check has passed it names the file start-up is still
// checking. Functions that only read take one, and a path converts to it for callers that
// read beside their writes.
class ReadStore {
 public:
  ReadStore(std::filesystem::path db_path) : path_(std::move(db_path)) {}  // NOLINT: a path reads
  template <class P>
    requires std::is_constructible_v<std::filesystem::path, const P&>
  ReadStore(const P& db_path) : path_(db_path) {}  // NOLINT: so does its text
  // Its path is kept to itself: nothing reached through it can open a connection that writes.
  DbResult<Db> open() const { return open_read_store(path_); }

 private:
  std::filesystem::path path_;
};

// The text in the first column of the row the query finds for the key (bound as ?1): none
// when there is no such row or the value is null. The path form opens its own connection.
DbResult<std::optional<std::string>> read_text_for_key(Db& db, std::string_view sql,
                                                       const std::string& key);
Result<std::optional<std::string>> read_text_for_key(const ReadStore& store,
                                                     std::string_view sql, const std::string& key);

}  // namespace orv

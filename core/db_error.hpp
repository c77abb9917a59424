#pragma once
// Database errors and the texts commands answer for them.
#include <string>

namespace orv {

struct DbError {
  enum class Kind {
    Sqlite,           // SQLite reported a failure
    NoRows,           // a single-row query found no row
    InvalidColumnType,
    IntegerOutOfRange,
    ExecuteReturnedResults,
    Other,            // a text of our own (for example "database path not initialized")
  };
  Kind kind = Kind::Sqlite;
  int extended_code = 0;   // Sqlite
  std::string message;     // Sqlite (may be empty), Other
  int column_index = 0;    // InvalidColumnType, IntegerOutOfRange
  std::string column_name; // InvalidColumnType
  std::string stored_type; // InvalidColumnType: Null, Integer, Real, Text or Blob
  long long value = 0;     // IntegerOutOfRange
};

// What a write that met a full disk answers (SQLite's own words would be "database or disk is
// full").
inline constexpr const char* kDiskFullText =
    "The disk is full, so nothing was stored: free some space, then try again.";

std::string db_error_text(const DbError& error);

}  // namespace orv

#include "core/db_error.hpp"

#include <sqlite3.h>

#include "core/store_damage.hpp"
#include "core/text.hpp"

namespace orv {

std::string db_error_text(const DbError& e) {
  switch (e.kind) {
    case DbError::Kind::Sqlite:
      // SQLite's "database or disk is full" leaves the user to guess whether anything was kept.
      if ((e.extended_code & 0xff) == SQLITE_FULL) return kDiskFullText;
      // Met by a read or a write: the user hears what it means and what to do.
      if ((e.extended_code & 0xff) == SQLITE_CORRUPT || (e.extended_code & 0xff) == SQLITE_NOTADB) {
        return kDamagedStoreText;
      }
      if (!e.message.empty()) return e.message;
      return fill("Error code {}: {}",
                  {std::to_string(e.extended_code), sqlite3_errstr(e.extended_code)});
    case DbError::Kind::NoRows:
      return "Query returned no rows";
    case DbError::Kind::InvalidColumnType:
      return fill("Invalid column type {} at index: {}, name: {}",
                  {e.stored_type, std::to_string(e.column_index), e.column_name});
    case DbError::Kind::IntegerOutOfRange:
      return fill("Integer {} out of range at index {}",
                  {std::to_string(e.value), std::to_string(e.column_index)});
    case DbError::Kind::ExecuteReturnedResults:
      return "Execute returned results - did you mean to call query?";
    case DbError::Kind::Other:
      return e.message;
  }
  return e.message;
}

}  // namespace orv

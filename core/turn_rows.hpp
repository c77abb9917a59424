#pragma once
// The rows of the turns table: the one writer every part of the program stores a turn with, and
// the one reader of a turn as a `TurnRecord`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/sqlite.hpp"

namespace orv {

// The columns of a `TurnRecord` in its order, for "SELECT {} FROM turns ...".
extern const char* const kTurnRecordColumns;

// Reads the columns of kTurnRecordColumns, from column 0 on.
DbResult<TurnRecord> turn_from_row(const Stmt& row);

// A row as written: the record and the stored columns that never leave the native side.
struct TurnRow {
  TurnRecord turn;
  std::optional<std::string> attempt_id;
  std::string sync_state = "provider_imported";  // the column's default
  std::optional<std::string> provider_node_id;
};

// What a write does when a row with the id is already stored.
enum class TurnClash {
  fail,       // the constraint error
  keep,       // the stored row stays, nothing is written
  overwrite,  // the stored row takes the new role, content, times, images, state and node
};

// One prepared insert, reused for every row of a batch.
class TurnWriter {
 public:
  // `raw_json` is the SQL value stored as content_raw_json: by default the row's own text; a
  // caller may have SQLite assemble it instead, from the row's parameters (?1 ... ?14 in column
  // order) and parameters of its own, numbered from ?15 and passed to write().
  static DbResult<TurnWriter> prepare(Db& db, TurnClash clash = TurnClash::fail,
                                      std::string_view raw_json = "?5");

  template <class... Extra>
  DbStatus write(const TurnRow& row, const Extra&... extra) {
    sqlite3_reset(st_.handle());
    if (auto b = bind_row(row); !b) return b;
    int index = kExtraFirst;
    DbStatus status = db_ok();
    ((status ? (status = st_.bind(index++, extra), 0) : 0), ...);
    if (!status) return status;
    return st_.run();
  }

 private:
  static constexpr int kExtraFirst = 15;
  explicit TurnWriter(Stmt st) : st_(std::move(st)) {}
  DbStatus bind_row(const TurnRow& row);
  Stmt st_;
};

// One row with a statement of its own.
DbStatus insert_turn(Db& db, const TurnRow& row, TurnClash clash = TurnClash::fail);

}  // namespace orv

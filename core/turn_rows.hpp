#pragma once
// The rows of the turns table: the one writer every part of the program stores a turn with, and
// the one reader of a turn as a `TurnRecord`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/column_list.hpp"
#include "core/records.hpp"
#include "core/rows.hpp"
#include "core/sqlite.hpp"

namespace orv {

// The columns of a `TurnRecord`: what a select of turns asks for and how its reader reads them.
inline constexpr auto kTurnColumns = columns(
    column<&TurnRecord::id>("id"), column<&TurnRecord::thread_id>("thread_id"),
    column<&TurnRecord::role>("role"), column<&TurnRecord::content_rendered_html>("content_rendered_html"),
    column<&TurnRecord::content_raw_json>("content_raw_json"), column<&TurnRecord::artifact_type>("artifact_type"),
    column<&TurnRecord::artifact_source>("artifact_source"), column<&TurnRecord::created_at>("created_at"),
    column<&TurnRecord::has_images>("has_images"), column<&TurnRecord::has_artifacts>("has_artifacts"),
    column<&TurnRecord::provider_created_at>("provider_created_at"));
// Every member is stored but `cut`, which only a transcript page carries.
static_assert(kTurnColumns.size() == member_count<TurnRecord>() - 1, "a TurnRecord member without its column");
static_assert(names_distinct(kTurnColumns));

// "id, thread_id, ...", for "SELECT {} FROM turns ...".
inline constexpr const char* kTurnRecordColumns = column_names<kTurnColumns>;

// Reads the columns of kTurnColumns, from column 0 on.
inline DbResult<TurnRecord> turn_from_row(const Stmt& row) { return kTurnColumns.read(row); }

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

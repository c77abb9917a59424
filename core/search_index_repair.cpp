// Taking a damaged index out of a store whose own tables are whole, so that the store opens
// and the index is built again.
#include "core/search_index.hpp"

#include <filesystem>
#include <string>

#include "core/rows.hpp"
#include "core/schema.hpp"
#include "core/search_index_schema.hpp"
#include "core/store_file.hpp"

namespace orv {

namespace {

// The store's own tables all pass, and the index has tables to take out.
bool damage_is_the_index_alone(Db& db) {
  auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!names) return false;
  auto listed = collect_rows<std::string>(*names, [](const Stmt& row) { return row.text(0); });
  if (!listed) return false;
  bool has_index = false;
  for (const auto& table : *listed) {
    if (table.rfind("turns_search", 0) == 0) {
      has_index = true;
      continue;
    }
    auto st = db.prepare("PRAGMA quick_check(\"" + table + "\")");
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    auto answer = st->text(0);
    if (!answer || *answer != "ok") return false;
  }
  // Only a store with every table of this version can lose nothing here: a table whose own
  // schema row is gone would look like the index's unlinked pages.
  return has_index && schema_is_current(db);
}

// The edit's rollback journal holds the few schema pages it changes.
constexpr std::uint64_t kRoomForTheEdit = 1u << 20;

}  // namespace

IndexRepair drop_damaged_search_index(const std::filesystem::path& db_path, std::uint64_t free_bytes) {
  {
    auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db || !damage_is_the_index_alone(*db)) return IndexRepair::NotTheIndex;
    // Checked before anything changes: an edit cut off by a full disk is no repair.
    if (free_bytes < kRoomForTheEdit) return IndexRepair::NoRoom;
    // Its schema rows go by hand (the damaged tables may not be readable to drop).
    if (auto r = db->exec("PRAGMA writable_schema = ON; "
                          "DELETE FROM sqlite_master WHERE name LIKE 'turns\\_search%' ESCAPE '\\'; "
                          "PRAGMA writable_schema = OFF");
        !r) {
      return IndexRepair::NotTheIndex;
    }
  }
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return IndexRepair::NotTheIndex;
  if (search_index_parts::table_exists(*db, "turn_search_state")) {
    if (!db->exec("UPDATE turn_search_state SET indexed_upto = 0 WHERE id = 1")) return IndexRepair::NotTheIndex;
  }
  // A vacuum writes a copy of the store and a journal as large: without room for both the
  // pages the index held stay unlinked, and a vacuum that fails anyway leaves them so too.
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(db_path, ec);
  if (!ec && free_bytes >= 2 * size + kRoomForTheEdit) (void)db->exec("VACUUM");
  return holds_only_unlinked_pages(*db) ? IndexRepair::Repaired : IndexRepair::NotTheIndex;
}

}  // namespace orv

#include "core/local_store.hpp"

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/schema.hpp"

namespace orv {

std::filesystem::path local_store_path(const std::string& data_dir) {
  return std::filesystem::path(data_dir) / kDatabaseFileName;
}

Status open_local_store(const std::string& data_dir) {
  if (auto made = create_private_directories(data_dir); !made) {
    return fail("create app data dir: " + made.error());
  }
  if (auto tightened = tighten_data_folder(data_dir); !tightened) {
    return fail("create app data dir: " + tightened.error());
  }
  const std::filesystem::path db_path = local_store_path(data_dir);
  if (auto restored = restore_database_if_invalid_at(db_path); !restored) return restored;
  backup_database_daily_at(db_path, now_ms_or_zero());
  auto db = open_db_at(db_path);
  if (!db) return db_fail(db.error());
  return init_db_on(*db);
}

DbResult<Db> open_store(const std::filesystem::path& db_path) {
  if (db_path.empty()) return other_db_error("database path not initialized");
  return open_db_at(db_path);
}

}  // namespace orv

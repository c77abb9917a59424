#pragma once
// What the store's own connections have met of damage in this run. The first "malformed" any
// connection meets is evidence that outranks a clean end's note: from then on nothing more is
// written to that file in this run (open_db_at refuses it), the run's clean end notes nothing
// (so the next start reads every page and restores it), and the one listener hears of it once.
#include <filesystem>
#include <functional>
#include <string>

namespace orv {

// What a read or write that met the damage answers, and every later write.
inline constexpr const char* kDamagedStoreText =
    "The local database is damaged (SQLite: database disk image is malformed), so this was not stored "
    "and nothing more is written to it. Quit Orvanel and start it again: it then restores the latest "
    "backup, keeps the damaged file aside and tells you what the backup lacks.";

// From its opening on, damage that a connection meets in the store at the path counts (the
// start-up check meets the damage it is there to find, and restores over it, before this).
void watch_store_damage(const std::filesystem::path& db_path);
// Called by the SQLite layer with the file a connection met damage in (its main database);
// counts for a watched store only.
void note_store_damage_met(const char* db_file);
// Damage found another way (the day's copy of the store fails its check): counts always.
void mark_store_damaged(const std::filesystem::path& db_path);
bool store_damage_met(const std::filesystem::path& db_path);
// Hears each damaged file once, on the thread that met it; the composition root tells the user.
void on_store_damage_met(std::function<void(const std::string& db_file)> listener);

}  // namespace orv

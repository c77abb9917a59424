#pragma once
// The composition root's start-up: the data folder and the local store, the main window and
// the provider windows beside it, and the run events that follow.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/states.hpp"
#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {

// The heading of the dialog that shows why start-up stopped (its text is the refusal's own).
inline constexpr const char* kStartRefusedTitle = "Orvanel cannot start";
// The heading of the one notice that the store was found damaged while in use.
inline constexpr const char* kStoreDamagedTitle = "The local database is damaged";

// The store's check at start-up (the restore of a damaged file and the day's copy).
using StoreCheck = std::function<Status(const std::filesystem::path& db_path)>;
// The program's start-up: the windows first, the store beside them (below); `check` empty is
// the real one.
Status app_setup_windows_first(App& app, FolderStates& states, StoreCheck check = {});
// The program's start-up as the user meets it: a refusal is printed and shown (a dialog over the
// workspace, or alone when no window stands yet), and the program ends with 1 once the user
// has closed it. False when start-up was refused.
bool app_setup_or_show_refusal(App& app, FolderStates& states, StoreCheck check = {});
// The same on a given data folder (orvanel-call's --data-dir), the store opened first. Restore
// notices not shown yet go to the workspace page (and count as shown) only when
// `hand_restore_notices` is set: a caller without a workspace page leaves them for the next start.
Status app_setup_in(App& app, FolderStates& states, const std::string& dir,
                    bool hand_restore_notices = true);
// The program's start: the windows are built and shown at once while the store is checked,
// copied and opened on a thread of its own. A store that can be read at once (schema current,
// nothing half-written beside it) answers the workspace's reading commands from a read-only
// connection meanwhile, and the check then runs at a low priority; everything else that needs
// the store waits until it
// is open, then runs in order. When what the workspace read is gone by then (a restore replaced
// the file, or the repair of interrupted sends changed rows), the workspace page is loaded
// again, once no send of its own is being prepared or on its way. A store that cannot be opened ends the program with its text, as a failed setup does.
Status app_setup_store_beside_windows(App& app, FolderStates& states, const std::string& dir,
                                      StoreCheck check = {});
// The windows of the program, built, shown and parked.
Status build_windows(App& app, FolderStates& states);
// This start's restore notices go into the scripts the workspace page is built with, so its
// every load shows them; call before build_windows.
void keep_restore_notices_for_page(const std::string& dir, App& app);
// Checks the search index and builds it when needed, on a thread of its own; its progress goes to
// the debug log and, as "search-index-status", to the workspace.
void start_search_index_upkeep(App& app);
// Makes the day's copy when the store's check left it owed (a clean end before the first start
// of the day), on a thread of its own at the lowest priority beside the user's work. A copy
// that fails is told to the workspace at the next start (backup-notice.json), as any day's
// backup failure; the page of this start took its notices when it booted.
void start_day_copy_upkeep(App& app);
// Whether the file at the store's path holds a store an earlier run left: only such a store is
// copied beside this run's work. An empty file (a start killed as it made the store, or a
// program that opened the path) holds nothing of one.
bool store_from_an_earlier_run(const std::filesystem::path& db_path);
// Ends every upkeep started so, at the end of its chunk, and waits for it: none outlives the
// platform it reports to (the program calls it once its run is over).
void stop_search_index_upkeep();
// The same upkeep for a caller without pages (the command-line tool): progress to the debug log
// only, on the answered thread at the lowest priority, which the caller joins before the store
// and the app go.
std::thread search_index_upkeep_quietly(const App& app);
void handle_run_event(App& app, const RunEvent& event);

// The folder that holds the database, the backups, the preferences and the debug log.
std::string app_data_dir_for(const Platform& platform);

}  // namespace orv

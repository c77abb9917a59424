#pragma once
// The composition root's start-up: the data folder and the local store, the main window and
// the provider windows beside it, and the run events that follow.
#include <string>

#include "commands/app.hpp"
#include "core/result.hpp"

namespace orv {

Status app_setup(App& app);
// The same on a given data folder (orvanel-call's --data-dir). Restore notices not shown yet
// go to the workspace page (and count as shown) only when `hand_restore_notices` is set: a
// caller without a workspace page leaves them for the next start of the program.
Status app_setup_in(App& app, const std::string& dir, bool hand_restore_notices = true);
void handle_run_event(App& app, const RunEvent& event);

// The folder that holds the database, the backups, the preferences and the debug log.
std::string app_data_dir_for(const Platform& platform);

}  // namespace orv

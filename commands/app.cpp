#include "commands/app.hpp"

#include "core/local_store.hpp"

namespace orv {

bool set_app_data_dir(App& app, const std::string& dir) {
  if (dir.empty() || !app.data_dir.empty()) return false;
  app.data_dir = dir;
  app.database_path = local_store_path(dir);
  app.preferences = std::make_unique<PreferenceStore>(dir + "/" + kPreferencesName);
  return true;
}

Result<PreferenceStore*> app_preferences(App& app) {
  if (!app.preferences) return fail("preferences are not available before the app data folder is set");
  return app.preferences.get();
}

}  // namespace orv

/*
 * Sets up the App's data paths, counts import statuses per conversation, and holds back work that
 * needs the store until it is open. Work passed to when_store_open either runs at once or queues
 * until open_waiting_store fixes the path and drains the queue.
 */
#include "commands/app.hpp"

#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

bool set_app_data_dir(App& app, const std::string& dir) {
  if (dir.empty() || !app.data_dir.empty()) return false;
  app.data_dir = dir;
  app.database_path = local_store_path(dir);
  app.preferences = std::make_unique<PreferenceStore>(dir + "/" + kPreferencesName);
  return true;
}

namespace {
// Trimming makes " abc " and "abc" share one count; the line break keeps service and id apart.
std::string status_key(const std::string& service, const std::string& remote_thread_id) {
  return service + "\n" + trim_unicode(remote_thread_id);
}
}  // namespace

std::uint64_t import_statuses_told(App& app, const std::string& service, const std::string& remote_thread_id) {
  std::lock_guard<std::mutex> held(app.import_statuses.lock);
  // Uses find, so asking about an unknown conversation answers 0 without adding an entry.
  auto it = app.import_statuses.told.find(status_key(service, remote_thread_id));
  return it == app.import_statuses.told.end() ? 0 : it->second;
}

void note_import_status_told(App& app, const std::string& service, const std::string& remote_thread_id) {
  std::lock_guard<std::mutex> held(app.import_statuses.lock);
  ++app.import_statuses.told[status_key(service, remote_thread_id)];
}

void when_store_open(App& app, std::function<void()> work) {
  if (app.store_opening) {
    app.waiting_for_store.push_back(std::move(work));
  } else {
    work();
  }
}

void open_waiting_store(App& app) {
  // The path and flags are set before the queue runs, because the waiting work may read them.
  app.database_path = local_store_path(app.data_dir);
  app.store_opening = false;
  app.store_readable = false;
  // Work that runs now may queue no more: the store is open.
  auto waiting = std::move(app.waiting_for_store);
  app.waiting_for_store.clear();
  for (auto& work : waiting) work();
}

Result<PreferenceStore*> app_preferences(App& app) {
  if (!app.preferences) return fail("preferences are not available before the app data folder is set");
  return app.preferences.get();
}

}  // namespace orv

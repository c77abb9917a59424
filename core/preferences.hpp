#pragma once
// The preference store: "preferences.json" in the application data folder, one JSON object of
// keys and values. The program only ever writes text values. Every save rewrites the whole file
// atomically (temporary file, fsync, rename), so a crash leaves the old file or the new one,
// never half of one; the file is readable by its owner only. Any thread: each store has a lock.
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

inline constexpr const char* kPreferencesName = "preferences.json";

struct PreferenceStore {
  explicit PreferenceStore(std::string file_path) : path(std::move(file_path)) {}
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  const std::string path;
  std::mutex mu;  // guards everything below, held for one read or one whole save
  bool loaded = false;
  // The file on disk was not one JSON object: it reads as empty and is moved aside (never
  // overwritten) before the first save.
  bool unreadable_on_disk = false;
  Json values = Json::object();
};

// The value stored under the key when it is text; none when the key is absent or holds another
// kind of value. Fails only when the file exists but cannot be read.
Result<std::optional<std::string>> preference_text(PreferenceStore& store, const std::string& key);

// Sets the key to the text and saves the whole store at once. When the save fails the value
// stays set in memory (it is saved with the next successful save) and the error is answered.
Status store_preference(PreferenceStore& store, const std::string& key, const std::string& value);

}  // namespace orv

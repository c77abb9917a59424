#pragma once
// What the workspace features keep between calls: the names in the Downloads folder that
// running web-view downloads were given, and the ChatGPT page's answers to sandbox file
// requests. Made once by the composition root and handed to the features' binder.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"

namespace orv {

// Paths in the Downloads folder handed to web-view downloads that are still running: no other
// save is given one of them until the download has finished.
struct DownloadReservations {
  std::mutex mu;
  std::set<std::string> paths;
};

// When each provider window last showed the notice of a download it refused, so that a page
// starting downloads in a loop gets one notice, not one per file.
struct RefusedDownloadNotices {
  std::mutex mu;
  std::map<std::string, std::int64_t> last_shown_ms;  // window label -> time
};

struct SandboxDownloadStore {
  std::mutex mu;
  std::map<std::string, std::optional<Json>> results;  // token -> page's answer, once posted
};

struct FeaturesState {
  DownloadReservations download_reservations;
  RefusedDownloadNotices refused_download_notices;
  SandboxDownloadStore sandbox_downloads;
};

}  // namespace orv

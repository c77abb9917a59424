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

// The downloads each provider window refused on the page it shows: a page starting downloads in
// a loop gets one notice and a few log lines, not one of each per file.
struct RefusedDownloadNotices {
  struct OnPage {
    std::string page;  // the window's address when the count began
    std::uint64_t refused = 0;
  };
  std::mutex mu;
  std::map<std::string, OnPage> by_window;  // window label -> the count on its page
};

struct SandboxDownloadStore {
  std::mutex mu;
  std::map<std::string, std::optional<Json>> results;  // token -> page's answer, once posted
};

// Sandbox files the ChatGPT page hands to its window's own download, by request token: filed with
// the name the request gives, told the file's address by the page's answer, taken by the download
// of that address, and watched by the waiting request until that download has finished.
struct SandboxHandOvers {
  struct HandOver {
    std::string name;         // the file name the request gives
    std::string url;          // the address the page hands over; empty until it says
    bool started = false;     // the download of that address was requested
    std::string destination;  // where it was sent
    std::optional<bool> finished;  // its outcome once it has finished
  };
  std::mutex mu;
  std::map<std::string, HandOver> by_token;
};

struct FeaturesState {
  DownloadReservations download_reservations;
  RefusedDownloadNotices refused_download_notices;
  SandboxDownloadStore sandbox_downloads;
  SandboxHandOvers sandbox_hand_overs;
};

}  // namespace orv

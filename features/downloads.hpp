#pragma once
// Files the workspace writes into the user's Downloads folder, and files dropped on the
// workspace window. Every name is made a single harmless component short enough for the web
// view's own partial file beside it (the name and ".wkdownload" within 255 bytes), and
// every file is created new (never through a symbolic link, never over anything that exists),
// so nothing outside the Downloads folder is written and nothing already there is replaced.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "features/ms_clock.hpp"
#include "features/state.hpp"
#include "windows/state.hpp"

namespace orv {

// The file system's 255 bytes less the ".wkdownload" that WebKit adds to a running download.
inline constexpr std::size_t kEngineSuffixBytes = 11;
inline constexpr std::size_t kMaxFileNameBytes = 255 - kEngineSuffixBytes;
inline constexpr std::int64_t kMaxDroppedFileBytes = 500000;

// Every "/", "\", ":" and NUL becomes "-".
std::string replace_path_separators(std::string_view name);

// A suggested name as the file name the folder gets before any counter: invalid UTF-8 as
// U+FFFD, separators and control characters as "-", white space trimmed, leading dots dropped,
// "Orvanel-" and the time when nothing is left, at most kMaxFileNameBytes.
std::string download_file_name(std::string_view suggested, const MsClock& clock);

// The name's stem and extension: split at the last dot unless it is the first or last byte.
struct NameParts {
  std::string stem;
  std::string extension;  // with its dot, or empty
};
NameParts split_file_name(const std::string& name);

// The n-th candidate name: the whole name for 0, else stem "-" n extension, cut to
// kMaxFileNameBytes.
std::string candidate_name(const NameParts& parts, std::uint64_t n);

// A path in the Downloads folder at which nothing exists (a dangling link counts as
// something) and which no running web-view download was given, now given to the caller until
// its download ends; "unknown path" without a Downloads folder. Creates nothing.
Result<std::string> reserve_download_path(App& app, FeaturesState& features, std::string_view suggested,
                                          const MsClock& clock = system_ms_clock());

// Writes the bytes as a new file under the first free name for the suggestion (created
// exclusively; a name taken meanwhile moves on to the next counter) and answers its path. A
// failed write removes what it had written and answers the system's error text.
Result<std::string> save_download_file(App& app, FeaturesState& features, std::string_view suggested,
                                       std::string_view bytes,
                                       const MsClock& clock = system_ms_clock());

// The command: the artifact's text as a new file named after `filename`.
Result<std::string> save_artifact_file(App& app, FeaturesState& features, const std::string& filename,
                                       const std::string& contents);

// A refused download is told once per page a window shows, and logged at most this many times.
inline constexpr std::uint64_t kRefusedDownloadLogLines = 3;
inline constexpr const char* kRefusedDownloadText =
    "Download blocked: this page tried to save a file without a click from you. Click its "
    "download link yourself to save it.";

// A download the provider's own page started: one that follows the user's click or key, or one the
// engine says a document of the provider's hosts started (the provider's page or a frame of its
// own origin). The file's address proves nothing: a foreign frame, or a foreign page shown in the
// window, can point at the provider's host as well.
bool download_started_by_provider(const App& app, const std::string& label, const DownloadEvent& event);

// The download handler of both provider web views: a file a sandbox request is waiting for (the
// ChatGPT page handed its address over after the user's click in the workspace) goes ahead as the
// user's, under the name the request gives; any other requested download that the provider's page
// did not start is refused (false), with one notice in the page and the workspace per page;
// any other is sent to a free, reserved name in the Downloads folder (the web view's own choice
// stays when there is none) and goes ahead; a finished one frees its name and shows its outcome
// as a toast in the page.
bool download_event_handler(App& app, FeaturesState& features, const std::string& label, DownloadEvent& event,
                            const MsClock& clock = system_ms_clock());

// The name a requested download suggests: the last component of the web view's proposal, else
// the last segment of the address's path; empty when neither holds anything.
std::string download_suggested_name(const DownloadEvent& event);

// The command: {"name", "content"} of a dropped UTF-8 text file of at most 500000 bytes. Only
// paths that a drop onto the workspace window delivered (the windows' record) are read.
Result<Json> read_dropped_file(DroppedPaths& dropped, const std::string& path);

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orv

#pragma once
// Files that ChatGPT's code interpreter left in its sandbox ("sandbox:/mnt/data/..."). Only the
// signed-in ChatGPT page can fetch them, so the command files a token, has the page fetch the
// file and answer under that token, polls for the answer and saves what comes back in the
// Downloads folder. Tokens carry 128 random bits, so no page can answer a request it was not
// asked, and only the ChatGPT window's top frame may answer at all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "features/ms_clock.hpp"
#include "features/state.hpp"

namespace orv {

inline constexpr int kSandboxPolls = 600;
inline constexpr int kSandboxPollMs = 50;
// Files up to this size come back inline as Base64; larger ones go to the browser's download.
inline constexpr std::size_t kSandboxInlineBytes = 41943040;
// The Base64 length of that many bytes: a longer answer is refused before it is decoded.
inline constexpr std::size_t kSandboxInlineBase64 = (kSandboxInlineBytes + 2) / 3 * 4;

// A file the page handed to its window's own download: up to this many polls for that download
// to begin (30 s), then up to this many for it to finish (10 min).
inline constexpr int kHandOverStartPolls = 600;
inline constexpr int kHandOverRunPolls = 12000;

struct SandboxDownloadRequest {
  std::string thread_id;
  std::string remote_thread_id;
  std::string sandbox_path;
  std::optional<std::string> provider_message_id;
};

// What the command does outside its own logic, replaceable in tests: the ChatGPT view's lookup
// and the script's evaluation (both on the main thread), one 50 ms wait between polls, the clock
// and the token's random part.
struct SandboxDownloadHooks {
  std::function<bool()> has_chatgpt_view;
  std::function<Status(const std::string& script)> evaluate;
  std::function<void()> wait_poll;
  MsClock clock;
  std::function<std::string()> token_suffix;
};
// The script goes only into a page on the ChatGPT hosts; another page answers
// "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again."
SandboxDownloadHooks sandbox_download_hooks(Platform& platform, const ProviderHosts& hosts);

// 32 lower-case hex digits from the system's random source.
std::string random_token_suffix();

// The thread's current conversation, then its chain from the newest down; trimmed, blanks and
// repeats dropped. Database failures just end the list.
std::vector<std::string> sandbox_candidate_ids(const std::filesystem::path& database,
                                               const std::string& thread_id,
                                               const std::string& remote_thread_id);

// The page script with its four values: token, candidate ids, sandbox path, message id ("" for
// none).
Result<std::string> format_sandbox_download_script(const Json& token, const Json& ids,
                                                   const Json& sandbox_path,
                                                   const Json& message_id);

// The part of the path after its last "/" (empty when it ends in "/").
std::string sandbox_file_name(std::string_view sandbox_path);

// Standard Base64 in canonical form: padding required, no white space, no stray bits.
Result<std::string> decode_base64_strict(std::string_view text);

// The page's answer as the command's result: the saved file's path, or the error text for the
// user. A file the page handed to its window's own download is no file saved: only the command,
// which watches that download, can say it was.
Result<std::string> interpret_sandbox_answer(App& app, FeaturesState& features, const Json& answer,
                                             const std::string& sandbox_path,
                                             const MsClock& clock = system_ms_clock());

// The file is saved only once the web view reports the download of the handed-over address
// finished in the Downloads folder under the name the request gives: then its path.
Result<std::string> download_chatgpt_sandbox_file(App& app, FeaturesState& features,
                                                  const SandboxDownloadRequest& request,
                                                  const SandboxDownloadHooks& hooks);

// Files the page's answer under its token when the token is still waiting; drops it otherwise. An
// answer that hands the file over ({"handed": true, "url": address}) also tells the download
// handler which download is the request's. Refused for any caller but the ChatGPT window's top
// frame.
Status store_sandbox_download_result(FeaturesState& features, const CallOrigin& from, const std::string& token,
                                     const Json& result);

}  // namespace orv

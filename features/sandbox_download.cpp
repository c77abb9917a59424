/*
 * Gets a sandbox file through the signed-in ChatGPT page and answers the path it was saved under.
 * The command files a token in two maps of the shared features state, runs the page script and
 * polls; the page's answer arrives through `store_sandbox_download_result`, which fills the
 * waiting slot. An inline answer is decoded and saved here, while a handed-over one is followed
 * until the window's own download ends. Each map has its own mutex, and the two are never held
 * together. The token must be in both maps before the script runs.
 */
#include "features/sandbox_download.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/store_file.hpp"
#include "core/random_hex.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/rows.hpp"
#include "embedded/sandbox_script_files.hpp"
#include "features/downloads.hpp"
#include "platform/main_thread.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

constexpr const char* kNoView = "Open the ChatGPT window first, then try again.";
constexpr const char* kNoConversation = "This thread has no linked ChatGPT conversation.";
constexpr const char* kTimedOut =
    "Timed out asking ChatGPT for the file — is the ChatGPT window signed in?";
constexpr const char* kExpired =
    "ChatGPT reports this file is no longer available — code-interpreter files expire after a "
    "while. Ask the model to regenerate it, then download promptly.";
constexpr const char* kUnexpected = "Unexpected response from ChatGPT";
constexpr const char* kNoDownloadBegan =
    "ChatGPT passed the file to its window's own download, but no download of it began, so nothing "
    "was saved. Open the conversation in the ChatGPT window and use the file's link there.";
// Limits each wait for the main thread, so a busy one makes a hook fail instead of hanging the
// command.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

// Gives the six-bit value of a Base64 symbol: 'A' is 0, 'a' is 26, '0' is 52. Anything else, '='
// included, gives -1, so callers deal with padding first.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The byte is printed as a number, which keeps unprintable input out of the message: '!' at index
// 3 gives "Invalid symbol 33, offset 3."
std::string symbol_error(const char* what, unsigned char c, std::size_t at) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

// Once the token is gone, a late answer finds no slot and is dropped.
void forget(FeaturesState& features, const std::string& token) {
  std::lock_guard lock(features.sandbox_downloads.mu);
  features.sandbox_downloads.results.erase(token);
}

void forget_hand_over(FeaturesState& features, const std::string& token) {
  std::lock_guard lock(features.sandbox_hand_overs.mu);
  features.sandbox_hand_overs.by_token.erase(token);
}

// True only for an object whose `handed` is the boolean true and that has neither an `error` nor a
// `data_b64` key. The storing side and the waiting side both use this test, so they agree on which
// answers are hand-overs.
bool hands_over(const Json& answer) {
  if (!answer.is_object() || answer.contains("error") || answer.contains("data_b64")) return false;
  auto handed = answer.find("handed");
  return handed != answer.end() && handed->is_boolean() && handed->get<bool>();
}

// Returns a copy, so the caller can read it without the lock, but must call again to see progress.
// An unknown token gives a default entry.
SandboxHandOvers::HandOver hand_over_of(FeaturesState& features, const std::string& token) {
  std::lock_guard lock(features.sandbox_hand_overs.mu);
  auto it = features.sandbox_hand_overs.by_token.find(token);
  return it == features.sandbox_hand_overs.by_token.end() ? SandboxHandOvers::HandOver{} : it->second;
}

// "/a/b.txt" gives "/a" and "/b.txt" gives "/", since the root's own slash is kept. A path without
// a slash gives an empty string.
std::string parent_folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Waits for the download of the handed-over address and answers the saved file's path once the
// web view says it finished and the file is in the Downloads folder.
Result<std::string> await_hand_over(App& app, FeaturesState& features, const std::string& token,
                                    const SandboxDownloadHooks& hooks) {
  auto seen = hand_over_of(features, token);
  const std::string name = seen.name.empty() ? std::string("the file") : lossy_utf8(seen.name);
  if (seen.url.empty()) return fail(kNoDownloadBegan);
  // The state is tested before each wait, so a download that has already begun costs no delay
  // here.
  for (int poll = 0; poll < kHandOverStartPolls && !seen.started; ++poll) {
    hooks.wait_poll();
    seen = hand_over_of(features, token);
  }
  if (!seen.started) return fail(kNoDownloadBegan);
  // `finished` has three states: unset while the download runs, then true or false for how it
  // ended.
  for (int poll = 0; poll < kHandOverRunPolls && !seen.finished; ++poll) {
    hooks.wait_poll();
    seen = hand_over_of(features, token);
  }
  if (!seen.finished) {
    // The ten minutes are 12000 polls of 50 ms; changing either constant makes this text wrong.
    return fail("The download of " + name + " was still running after 10 minutes. Look for it in the Downloads "
                "folder later; if it is not there, try again.");
  }
  if (!*seen.finished) {
    return fail("The download of " + name + " failed in the ChatGPT window, so nothing was saved. Try again; if "
                "it fails again, open the conversation in the ChatGPT window and use the file's link there.");
  }
  // `parent_folder` yields no trailing slash, so the folder must lose its own before the two are
  // compared. The size test keeps a bare "/" intact.
  std::string folder = app.platform.downloads_dir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat st;
  // A finished download alone is not enough. The empty checks come first because two empty folders
  // would compare equal. The folders are compared as text, so a file in a subfolder fails, and
  // `lstat` does not follow a symbolic link, so a link under that name fails too.
  if (seen.destination.empty() || folder.empty() || parent_folder(seen.destination) != folder ||
      ::lstat(seen.destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("The download of " + name + " ended, but the file is not in the Downloads folder. Try again once "
                "the Downloads folder can be written to.");
  }
  return seen.destination;
}

}  // namespace

std::string random_token_suffix() { return random_hex_128(); }

// The hooks hold `platform` by reference and must not outlive it; `hosts` is copied into the hook
// that needs it.
SandboxDownloadHooks sandbox_download_hooks(Platform& platform, const ProviderHosts& hosts) {
  SandboxDownloadHooks hooks;
  hooks.has_chatgpt_view = [&platform] {
    auto found = wait_on_main<bool>(platform, kMainThreadWait,
                                    [&platform] { return platform.has_window(kChatgptLabel); });
    // A main thread that does not answer in time counts as no window.
    return found.value_or(false);
  };
  hooks.evaluate = [&platform, hosts](const std::string& script) -> Status {
    auto done = wait_on_main<Status>(platform, kMainThreadWait, [&platform, &hosts, script]() -> Status {
      // The script names the user's conversations and asks the page's own host for them: it
      // goes only into a ChatGPT page.
      if (auto on = require_service_page(platform, hosts, kChatgptService); !on) return on;
      return platform.eval_script(kChatgptLabel, script);
    });
    // An empty `done` means the main thread gave no answer in time; otherwise it holds the Status
    // of the page check or of the evaluation.
    if (!done) return fail("the ChatGPT window did not take the script");
    return std::move(*done);
  };
  // Blocks the calling thread. The limits counted in polls all scale with this one sleep.
  hooks.wait_poll = [] { std::this_thread::sleep_for(std::chrono::milliseconds(kSandboxPollMs)); };
  hooks.clock = system_ms_clock();
  hooks.token_suffix = random_token_suffix;
  return hooks;
}

std::vector<std::string> sandbox_candidate_ids(const std::filesystem::path& database,
                                               const std::string& thread_id,
                                               const std::string& remote_thread_id) {
  std::vector<std::string> ids;
  // Keeps the first occurrence and with it the order. With "c3" as the current conversation and a
  // chain of c3, c2, c1, the list becomes c3, c2, c1.
  auto add = [&ids](std::string_view id) {
    std::string trimmed = trim_unicode(id);
    if (trimmed.empty()) return;
    for (const auto& known : ids) {
      if (known == trimmed) return;
    }
    ids.push_back(std::move(trimmed));
  };
  add(remote_thread_id);
  // From here on each failure returns what has been gathered, so the current conversation survives
  // an unreadable database.
  if (database.empty()) return ids;
  auto db = open_db_at(database);
  if (!db) return ids;
  auto st = db->prepare(
      "SELECT remote_thread_id FROM thread_remote_chain WHERE thread_id = ?1 AND service = "
      "'chatgpt' ORDER BY position DESC");
  if (!st || !st->bind(1, thread_id)) return ids;
  // A failed step ends the list with what it has.
  (void)each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    // A row whose id is not text is skipped, and the walk goes on with the next.
    if (row.column_type(0) != SQLITE_TEXT) return true;
    if (auto id = row.text(0)) add(*id);
    return true;
  });
  return ids;
}

Result<std::string> format_sandbox_download_script(const Json& token, const Json& ids,
                                                   const Json& sandbox_path,
                                                   const Json& message_id) {
  const auto& files = embedded::sandbox_script_files();
  std::string_view body = embedded_text(files, "chatgpt_sandbox_download.js");
  if (body.empty()) return fail("chatgpt_sandbox_download.js is not built in");
  CallOptions options;
  options.rejection_log = "[Orvanel] provider invoke failed";
  options.raw_fallback = false;
  options.debug_tag = "[sandbox-download] ";
  return build_page_script(body, options,
                           {{"TOKEN", token},
                            {"CONVERSATION_IDS", ids},
                            {"SANDBOX_PATH", sandbox_path},
                            {"MESSAGE_ID", message_id}},
                           /*with_token_channel=*/true);
}

// "sandbox:/mnt/data/report.csv" gives "report.csv"; a path without a slash is returned whole.
std::string sandbox_file_name(std::string_view sandbox_path) {
  auto slash = sandbox_path.rfind('/');
  return std::string(slash == std::string_view::npos ? sandbox_path : sandbox_path.substr(slash + 1));
}

// Checks symbols, length, padding and spare bits itself before OpenSSL decodes, because
// `EVP_DecodeBlock` tolerates surrounding white space and turns padding into zero bytes.
Result<std::string> decode_base64_strict(std::string_view text) {
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    // After the first '=' only more '=' may follow, so "QQ=A" fails at offset 3 although 'A' is a
    // valid symbol.
    if (padding > 0 || base64_value(c) < 0) return fail(symbol_error("Invalid symbol", c, i));
  }
  // One symbol beyond a group of four carries six bits, too few for a byte, so no padding could
  // complete it.
  if (text.size() % 4 == 1 && padding == 0) return fail("Invalid input length.");
  if (text.size() % 4 != 0 || padding > 2) return fail("Invalid padding");
  if (padding > 0) {
    // The bits after the last whole byte must be zero, or two texts would give one file.
    std::size_t last = text.size() - padding - 1;
    auto c = static_cast<unsigned char>(text[last]);
    // One '=' leaves two spare bits in the last symbol, two leave four. "QQ==" passes, as 'Q' is
    // 16 and its low four bits are zero; "QR==" fails at offset 1, as 'R' is 17.
    int mask = padding == 1 ? 0x03 : 0x0F;
    if (base64_value(c) & mask) return fail(symbol_error("Invalid last symbol", c, last));
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return fail("Invalid input");
  // The decoder wrote three bytes for every four symbols, so the zeros that stand for padding are
  // cut off: "QQ==" goes from three bytes to one.
  out.resize(out.size() - padding);
  return out;
}

Result<std::string> interpret_sandbox_answer(App& app, FeaturesState& features, const Json& answer,
                                             const std::string& sandbox_path,
                                             const MsClock& clock) {
  if (!answer.is_object()) return fail(kUnexpected);
  // A string `error` wins over data, and data over a hand-over. An `error` that is not a string is
  // passed over here, but `hands_over` still refuses the answer because the key is present.
  if (auto error = answer.find("error"); error != answer.end() && error->is_string()) {
    const auto& text = error->get_ref<const std::string&>();
    if (text == "expired") return fail(kExpired);
    return fail("Couldn't fetch the file: " + text);
  }
  if (auto data = answer.find("data_b64"); data != answer.end() && data->is_string()) {
    const auto& encoded = data->get_ref<const std::string&>();
    // Cheap test on the text's length, made before any decoding work.
    if (encoded.size() > kSandboxInlineBase64) {
      return fail("Couldn't decode the file: longer than the Base64 of " +
                  std::to_string(kSandboxInlineBytes) + " bytes");
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=') {
      ++padding;
    }
    // The length test alone is slightly too wide: 55924056 symbols can hold 41943042 bytes, two
    // over the limit. Subtracting the padding gives the exact size, so that length passes only
    // with two '='. The `min` keeps the unsigned subtraction from wrapping on input such as a lone
    // "=".
    if (encoded.size() / 4 * 3 - std::min(padding, encoded.size() / 4 * 3) > kSandboxInlineBytes) {
      return fail("Couldn't decode the file: longer than the Base64 of " +
                  std::to_string(kSandboxInlineBytes) + " bytes");
    }
    auto bytes = decode_base64_strict(encoded);
    if (!bytes) return fail("Couldn't decode the file: " + bytes.error());
    // The name comes from the path that was requested, not from the page's answer.
    return save_download_file(app, features, sandbox_file_name(sandbox_path), *bytes, clock);
  }
  if (hands_over(answer)) return fail(kNoDownloadBegan);
  return fail(kUnexpected);
}

Result<std::string> download_chatgpt_sandbox_file(App& app, FeaturesState& features,
                                                  const SandboxDownloadRequest& request,
                                                  const SandboxDownloadHooks& hooks) {
  if (!hooks.has_chatgpt_view()) return fail(kNoView);
  auto ids = sandbox_candidate_ids(app.database_path, request.thread_id, request.remote_thread_id);
  if (ids.empty()) return fail(kNoConversation);

  auto ms = hooks.clock();
  // A failed clock puts 0 in the token; the random suffix is what keeps tokens apart.
  std::string token = "sbx_" + std::to_string(ms ? *ms : 0) + "_" + hooks.token_suffix();
  {
    std::lock_guard lock(features.sandbox_hand_overs.mu);
    // Files the expected name with the token.
    features.sandbox_hand_overs.by_token[token] = {sandbox_file_name(request.sandbox_path)};
  }
  {
    std::lock_guard lock(features.sandbox_downloads.mu);
    // An empty optional marks the token as waiting. Without this entry the page's answer would be
    // dropped as unknown.
    features.sandbox_downloads.results[token] = std::nullopt;
  }
  std::string message_id =
      request.provider_message_id ? trim_unicode(*request.provider_message_id) : std::string();
  auto script = format_sandbox_download_script(token, ids, request.sandbox_path, message_id);
  // Each early return after the token was filed must clear both maps, or the entries would stay in
  // the shared state.
  if (!script) {
    forget(features, token);
    forget_hand_over(features, token);
    return std::move(script).take_error();
  }
  if (auto evaluated = hooks.evaluate(*script); !evaluated) {
    forget(features, token);
    forget_hand_over(features, token);
    return std::move(evaluated).take_error();
  }

  std::optional<Json> answer;
  // Up to 600 waits of 50 ms, so about 30 seconds. The lock is taken after the wait and released
  // at the end of each round, so the page's answer can be stored in between.
  for (int poll = 0; poll < kSandboxPolls && !answer; ++poll) {
    hooks.wait_poll();
    std::lock_guard lock(features.sandbox_downloads.mu);
    auto it = features.sandbox_downloads.results.find(token);
    if (it != features.sandbox_downloads.results.end() && it->second) answer = std::move(*it->second);
  }
  // Only the answer slot goes now; the hand-over entry has to stay until `await_hand_over` has
  // finished reading it.
  forget(features, token);
  auto result = !answer            ? Result<std::string>(fail(kTimedOut))
                : hands_over(*answer) ? await_hand_over(app, features, token, hooks)
                                     : interpret_sandbox_answer(app, features, *answer, request.sandbox_path, hooks.clock);
  forget_hand_over(features, token);
  // Makes the returned text valid UTF-8. For a file name that is not, it can differ from the name
  // on disk.
  if (result) *result = lossy_utf8(*result);
  return result;
}

Status store_sandbox_download_result(FeaturesState& features, const CallOrigin& from, const std::string& token,
                                     const Json& result) {
  // Both conditions are needed: a frame embedded in the ChatGPT window has the right label but is
  // not the top frame.
  if (from.window_label != kChatgptLabel || !from.top_frame) {
    return fail("Command store_sandbox_download_result not allowed by ACL");
  }
  {
    std::lock_guard lock(features.sandbox_downloads.mu);
    auto it = features.sandbox_downloads.results.find(token);
    // An unknown or forgotten token still answers success, and returning here also skips the
    // hand-over step below.
    if (it == features.sandbox_downloads.results.end()) return ok_status();
    it->second = result;
  }
  // The address the page is about to hand to its window's download: that download is this
  // request's, however the page starts it.
  if (hands_over(result)) {
    auto url = result.find("url");
    std::lock_guard lock(features.sandbox_hand_overs.mu);
    auto it = features.sandbox_hand_overs.by_token.find(token);
    // The address is taken only while the download has not started, so a repeated answer cannot
    // redirect one already under way.
    if (url != result.end() && url->is_string() && it != features.sandbox_hand_overs.by_token.end() &&
        !it->second.started) {
      it->second.url = url->get<std::string>();
    }
  }
  return ok_status();
}

}  // namespace orv

/*
 * Runs the sandbox download against real files and a fake platform, with hooks in place of its
 * waiting, clock and random token, so 600 polls cost no real time. A download files a waiting
 * entry under its token, sends a script to the ChatGPT window and polls; the tests answer from
 * inside a poll through store_sandbox_download_result, as the page would. An answer carries Base64
 * data, an error, or word that the file went to the window's own download, which must then show up
 * as download events. The entry has to exist by the first poll and be gone when the request ends.
 */
#include "features/sandbox_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <regex>

#include "commands/dispatcher.hpp"
#include "features/bind_features.hpp"
#include "features/downloads.hpp"
#include "features/tests/store_fixture.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;
namespace fs = std::filesystem;

namespace {

const std::string kConv = "6777f0d2-5b1c-800a-9c4e-3b1f5a2d7e90";
const std::string kExpiredText =
    "ChatGPT reports this file is no longer available — code-interpreter files expire after a "
    "while. Ask the model to regenerate it, then download promptly.";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kNoDownloadText =
    "ChatGPT passed the file to its window's own download, but no download of it began, so nothing was saved. "
    "Open the conversation in the ChatGPT window and use the file's link there.";

// Origin of a call from the top frame of the ChatGPT window, which the tests see accepted. The
// refused origins further down differ from it in the window label or in the top_frame flag.
CallOrigin chatgpt_top() {
  return CallOrigin{kChatgptLabel, true, "https://chatgpt.com/c/" + kConv, "https://chatgpt.com"};
}

// The exact message is part of each case, so the order of the decoder's checks matters. In "aGl="
// three symbols carry 18 bits for 2 bytes, so the two lowest bits must be 0; l has the value 37,
// binary 100101, and fails, while k is 36, binary 100100, and passes. In "a=Gk" the complaint is
// about G at offset 2, the first symbol after the padding sign, not about the sign.
TEST(SandboxBase64, OnlyCanonicalStandardBase64Decodes) {
  struct Case {
    std::string text;
    std::string decoded_or_error;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"aGk=", "hi", true},
      {"aGVsbG8=", "hello", true},
      {"AP8A/w==", std::string("\0\xff\0\xff", 4), true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"aGk", "Invalid padding", false},
      {"aGVsbG8", "Invalid padding", false},
      {"aGk==", "Invalid padding", false},
      {"a", "Invalid input length.", false},
      {"aGl=", "Invalid last symbol 108, offset 2.", false},
      {"aGk=\n", "Invalid symbol 10, offset 4.", false},
      {"aG k=", "Invalid symbol 32, offset 2.", false},
      {"a=Gk", "Invalid symbol 71, offset 2.", false},
      {"aGk_", "Invalid symbol 95, offset 3.", false},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_strict(c.text);
    // This has to stop the test on a mismatch, because the next line reads the value of a success
    // or the error of a failure.
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *got : got.error(), c.decoded_or_error) << c.text;
  }
}

// A path that ends in a slash gives an empty name, not the name of its last folder. Saving has to
// cope with that, and AnswersAreReadInTheirOrder shows the name built from the clock instead.
TEST(SandboxNames, TheFileNameIsWhatFollowsTheLastSlash) {
  EXPECT_EQ(sandbox_file_name("/mnt/data/report.csv"), "report.csv");
  EXPECT_EQ(sandbox_file_name("report.csv"), "report.csv");
  EXPECT_EQ(sandbox_file_name("/mnt/data/"), "");
}

// The store, the app data and the Downloads folder all lie in the test's own directory, so saved
// files can be inspected there. SetUp also opens the ChatGPT window, without which a download is
// refused.
struct Sandbox : orv::testing::StoreTest {
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(set_app_data_dir(app, dir.path));
    platform.downloads = dir.file("Downloads");
    fs::create_directory(platform.downloads);
    ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
    hooks.has_chatgpt_view = [this] { return platform.has_window(kChatgptLabel); };
    hooks.evaluate = [this](const std::string& script) {
      return platform.eval_script(kChatgptLabel, script);
    };
    // The counter goes up before on_poll runs, so the first poll is number 1. A test that
    // downloads again with answer_on_poll(1) must set polls back to 0, or the callback first sees
    // 2, gives no answer and the request runs into its time-out.
    hooks.wait_poll = [this] {
      ++polls;
      if (on_poll) on_poll(polls);
    };
    // A fixed clock and suffix make the token predictable: sbx_1765843200123_ followed by the 32
    // hex digits. The same time also names a file whose path gives no name.
    hooks.clock = [] { return Result<std::int64_t>(1765843200123); };
    hooks.token_suffix = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  }
  // transitioned_at is 1 in each row, so the tests can insert rows in a mixed order and still
  // expect them sorted by position.
  void add_chain(const std::string& thread, const std::string& remote, int position,
                 const std::string& service = "chatgpt") {
    auto db = raw();
    ASSERT_TRUE(db.run("INSERT INTO thread_remote_chain (thread_id, remote_thread_id, service, "
                       "position, transitioned_at) VALUES (?1, ?2, ?3, ?4, 1)",
                       thread, remote, service, position)
                    .ok());
  }
  // The page answers on the given poll, as the page script would.
  void answer_on_poll(int poll, Json result, CallOrigin from = chatgpt_top()) {
    // The callback copies its arguments because it runs after this function has returned. It takes
    // the first token in the table, so exactly one request should be waiting at that poll; on an
    // empty table begin() must not be dereferenced. The inner block ends the lock before the
    // answer is stored, since storing works on the same table.
    on_poll = [this, poll, result, from](int n) {
      if (n != poll) return;
      std::string token;
      {
        std::lock_guard lock(features.sandbox_downloads.mu);
        token = features.sandbox_downloads.results.begin()->first;
      }
      stored = store_sandbox_download_result(features, from, token, result);
    };
  }
  Result<std::string> download(std::string path = "/mnt/data/report.csv",
                               std::optional<std::string> message = std::nullopt,
                               std::string remote = kConv) {
    return download_chatgpt_sandbox_file(app, features, {"thread-1", remote, path, message}, hooks);
  }
  std::string in_downloads(const std::string& name) { return platform.downloads + "/" + name; }
  const std::vector<std::string>& evaluated() { return platform.window(kChatgptLabel)->evaluated; }

  // platform is declared before app because members are built in the order of declaration and app
  // is built from it.
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  FeaturesState features;
  SandboxDownloadHooks hooks;
  int polls = 0;
  std::function<void(int)> on_poll;
  // Outcome of the last answer given inside a poll, kept so that a test can check it after
  // download() has returned.
  Status stored = ok_status();
};

// From the highest position down, the chatgpt rows of thread-1 are a blank, kConv, " old-2 ",
// old-1 and old-0. The blank is dropped, kConv is already listed as the current conversation, and
// old-2 is trimmed. The claude row and the row of thread-2 don't count.
TEST_F(Sandbox, CandidatesAreTheCurrentConversationThenTheChainNewestFirst) {
  add_thread("thread-1", "chatgpt", kConv);
  add_chain("thread-1", "old-0", 0);
  add_chain("thread-1", " old-2 ", 2);
  add_chain("thread-1", kConv, 3);
  add_chain("thread-1", "  ", 4);
  add_chain("thread-1", "old-1", 1);
  add_chain("thread-1", "claude-conv", 5, "claude");
  add_chain("thread-2", "other", 0);
  EXPECT_EQ(sandbox_candidate_ids(db_path, "thread-1", " " + kConv + "\n"),
            (std::vector<std::string>{kConv, "old-2", "old-1", "old-0"}));
  // A placeholder is a candidate like any other; a blank current id is skipped.
  EXPECT_EQ(sandbox_candidate_ids(db_path, "thread-1", "local-chatgpt-17")[0], "local-chatgpt-17");
  // Without a current id the list starts at the newest usable chain row, kConv at position 3: row
  // 4 is blank and row 5 belongs to another service.
  EXPECT_EQ(sandbox_candidate_ids(db_path, "thread-1", "")[0], kConv);
  EXPECT_TRUE(sandbox_candidate_ids(db_path, "nobody", " ").empty());
  EXPECT_EQ(sandbox_candidate_ids("", "thread-1", "x"), std::vector<std::string>{"x"});
}

// A missing candidate and a missing window each end the request before a script is evaluated or a
// poll is made. evaluated() reads its list through the window, so it is checked before the window
// closes.
TEST_F(Sandbox, RefusalsBeforeThePageIsAsked) {
  EXPECT_EQ(download("/mnt/data/a.csv", std::nullopt, " ").error(),
            "This thread has no linked ChatGPT conversation.");
  EXPECT_TRUE(evaluated().empty());
  ASSERT_TRUE(platform.close_window(kChatgptLabel).ok());
  EXPECT_EQ(download().error(), "Open the ChatGPT window first, then try again.");
  EXPECT_EQ(polls, 0);
}

// Takes the hooks from sandbox_download_hooks instead of the fixture's. The address the window
// shows decides, and the host must match as a whole: chatgpt.com.evil.example begins with the
// right name and is still refused.
TEST_F(Sandbox, TheProgramsHooksEvaluateOnlyInAChatgptPage) {
  SandboxDownloadHooks real = sandbox_download_hooks(platform, shipped_provider_hosts());
  auto evaluate = [&](const std::string& url) {
    platform.window(kChatgptLabel)->url = url;
    // The hook runs on another thread while this one drains the platform's queued work; a plain
    // blocking wait here would leave that work undone. The 2 ms wait just paces the loop.
    auto done = std::async(std::launch::async, [&] { return real.evaluate("/*sandbox*/"); });
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) platform.drain();
    return done.get();
  };
  for (const char* away : {"https://evil.example/c/" , "https://chatgpt.com.evil.example/",
                           "https://auth.openai.com/log-in", "about:blank"}) {
    auto r = evaluate(away);
    ASSERT_FALSE(r.ok()) << away;
    EXPECT_EQ(r.error(), "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again.");
  }
  EXPECT_TRUE(evaluated().empty());
  ASSERT_TRUE(evaluate("https://chatgpt.com/c/" + kConv).ok());
  EXPECT_EQ(evaluated(), std::vector<std::string>{"/*sandbox*/"});
}

// The evaluated script must equal one formatted from the expected parts, which fixes the form of
// the token, the order of the ids and the trimming of " msg-1 ". Comparing inside EXPECT_TRUE
// keeps a mismatch from printing two whole scripts.
TEST_F(Sandbox, TheScriptCarriesTheTokenTheIdsThePathAndTheTrimmedMessageId) {
  add_chain("thread-1", "old-0", 0);
  answer_on_poll(1, {{"error", "not found"}});
  EXPECT_EQ(download("/mnt/data/a \"b\".csv", " msg-1 ").error(), "Couldn't fetch the file: not found");
  ASSERT_EQ(evaluated().size(), 1u);
  const std::string& script = evaluated()[0];
  auto expected = format_sandbox_download_script(
      "sbx_1765843200123_0123456789abcdef0123456789abcdef", Json::array({kConv, "old-0"}),
      "/mnt/data/a \"b\".csv", "msg-1");
  EXPECT_TRUE(script == *expected);
  // The path stands in the script as a JSON string in which the slashes are escaped as well as the
  // quotes.
  EXPECT_NE(script.find(R"("\/mnt\/data\/a \"b\".csv")"), std::string::npos);

  // Without a message id the page gets "", and a clock that fails gives 0 in the token.
  hooks.clock = [] { return Result<std::int64_t>(fail("before the epoch")); };
  answer_on_poll(1, {{"error", "not found"}});
  polls = 0;
  download();
  EXPECT_TRUE(evaluated()[1] == *format_sandbox_download_script(
                                   "sbx_0_0123456789abcdef0123456789abcdef",
                                   Json::array({kConv, "old-0"}), "/mnt/data/report.csv", ""));
  EXPECT_EQ(random_token_suffix().size(), 32u);
  EXPECT_TRUE(std::regex_match(random_token_suffix(), std::regex("[0-9a-f]{32}")));
  // 32 hex digits are 128 bits, so two random suffixes in a row are practically certain to differ.
  EXPECT_NE(random_token_suffix(), random_token_suffix());
}

// A file too large to travel inline, or on a host the page may not read, goes to the ChatGPT
// window's own download. Only when the web view reports that download finished in Downloads, under
// the name the request gives, is it saved; the download the request handed over goes through the
// gate as the user's, though the page's script clicked it.
TEST_F(Sandbox, AHandedOverFileIsSavedOnlyOnceItsDownloadFinishedInDownloads) {
  const std::string file_url = "https://files.oaiusercontent.com/file-7Qx?sig=abc";
  std::ofstream(in_downloads("report.csv")) << "keep";
  struct Case {
    const char* name;
    bool starts, succeeds, writes;
    std::string result;
    bool ok;
  } cases[] = {
      {"saved", true, true, true, "report-1.csv", true},
      {"never begins", false, false, false, kNoDownloadText, false},
      {"fails", true, false, false,
       "The download of report.csv failed in the ChatGPT window, so nothing was saved. Try again; if it fails "
       "again, open the conversation in the ChatGPT window and use the file's link there.",
       false},
      {"said finished, no file", true, true, false,
       "The download of report.csv ended, but the file is not in the Downloads folder. Try again once the "
       "Downloads folder can be written to.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    polls = 0;
    // The first case leaves report-1.csv behind. If it stayed, the next download would need
    // another free name and the destination check would fail.
    fs::remove(in_downloads("report-1.csv"));
    std::string destination;
    on_poll = [&](int n) {
      if (n == 1) {
        std::string token;
        {
          std::lock_guard lock(features.sandbox_downloads.mu);
          token = features.sandbox_downloads.results.begin()->first;
        }
        stored = store_sandbox_download_result(features, chatgpt_top(), token, {{"handed", true}, {"url", file_url}});
      }
      if (n == 3 && c.starts) {
        // The page's script clicked: no gesture, and the engine names no document of ChatGPT's.
        DownloadEvent requested{.kind = DownloadEvent::Kind::Requested, .url = file_url,
                                .suggested_name = "file-7Qx"};
        // The handler returns true to let the download go on and puts the chosen path into
        // requested.destination. The name comes from the requested sandbox path, with report.csv
        // taken and so report-1.csv, not from the suggested file-7Qx.
        EXPECT_TRUE(download_event_handler(app, features, kChatgptLabel, requested));
        destination = requested.destination;
        // Plays the web view writing the file. Skipping it while still reporting success shows
        // that a finished event alone doesn't count as saved.
        if (c.writes) std::ofstream(destination) << "a,b\n";
      }
      if (n == 6 && c.starts) {
        DownloadEvent finished{.kind = DownloadEvent::Kind::Finished, .url = file_url, .destination = destination,
                               .success = c.succeeds};
        download_event_handler(app, features, kChatgptLabel, finished);
      }
    };
    auto got = download();
    ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.ok ? in_downloads(c.result) : c.result);
    if (c.starts) EXPECT_EQ(destination, in_downloads("report-1.csv"));
    // The answer comes at poll 1, the download begins at 3 and ends at 6, which ends the request
    // at once. A download that never begins costs the one poll for the answer plus
    // kHandOverStartPolls of waiting.
    EXPECT_EQ(polls, c.starts ? 6 : 1 + kHandOverStartPolls);
    EXPECT_TRUE(features.sandbox_hand_overs.by_token.empty());
  }
  EXPECT_EQ(read_file(in_downloads("report.csv")), "keep");
  // Once the request has ended, the same address clicked by a script is no longer the user's.
  DownloadEvent again{.kind = DownloadEvent::Kind::Requested, .url = file_url};
  EXPECT_FALSE(download_event_handler(app, features, kChatgptLabel, again));
}

TEST_F(Sandbox, AFileThatComesBackIsSavedUnderAFreeName) {
  std::ofstream(in_downloads("report.csv")) << "keep";
  // The data decodes to the lines a,b and 1,2, eight bytes with their line feeds. It arrives at
  // poll 3, and polling must stop there.
  answer_on_poll(3, {{"data_b64", "YSxiCjEsMgo="}});
  auto saved = download();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, in_downloads("report-1.csv"));
  EXPECT_EQ(read_file(*saved), "a,b\n1,2\n");
  EXPECT_EQ(read_file(in_downloads("report.csv")), "keep");
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(features.sandbox_downloads.results.empty());
}

// The token is noted while the request waits, because its entry is gone after the time-out. A late
// answer still succeeds for the page but must not add an entry, as no request is left to collect
// it.
TEST_F(Sandbox, NoAnswerAfter600PollsIsATimeOutAndALateAnswerIsDropped) {
  std::string token;
  on_poll = [&](int) {
    std::lock_guard lock(features.sandbox_downloads.mu);
    token = features.sandbox_downloads.results.begin()->first;
  };
  EXPECT_EQ(download().error(),
            "Timed out asking ChatGPT for the file — is the ChatGPT window signed in?");
  EXPECT_EQ(polls, 600);
  EXPECT_TRUE(store_sandbox_download_result(features, chatgpt_top(), token, {{"handed", true}}).ok());
  EXPECT_TRUE(features.sandbox_downloads.results.empty());
}

// A refused answer doesn't end the request. Its entry goes on waiting, so the caller gets the
// ordinary time-out and the refusal is seen in stored.
TEST_F(Sandbox, OnlyTheChatgptTopFrameMayAnswer) {
  CallOrigin frame = chatgpt_top();
  frame.top_frame = false;
  CallOrigin claude{kClaudeLabel, true, "https://claude.ai/", "https://claude.ai"};
  CallOrigin workspace{kWorkspaceLabel, true, "orvanel://app/index.html", "orvanel://app"};
  for (const auto& from : {frame, claude, workspace}) {
    polls = 0;
    answer_on_poll(1, {{"handed", true}}, from);
    EXPECT_EQ(download().error(),
              "Timed out asking ChatGPT for the file — is the ChatGPT window signed in?");
    EXPECT_EQ(stored.error(), "Command store_sandbox_download_result not allowed by ACL");
  }
}

// With no script in the page no answer can come, so the request ends at once with the hook's own
// text instead of polling until the time-out.
TEST_F(Sandbox, AFailedEvaluationEndsWithItsTextAndFilesNothing) {
  platform.window(kChatgptLabel);
  hooks.evaluate = [](const std::string&) -> Status { return fail("web view refused the script"); };
  EXPECT_EQ(download().error(), "web view refused the script");
  EXPECT_TRUE(features.sandbox_downloads.results.empty());
  EXPECT_EQ(polls, 0);
}

TEST_F(Sandbox, AnswersAreReadInTheirOrder) {
  // 41,943,040 is 3 × 13,981,013 + 1, so the last group holds one byte and ends in "==". One byte
  // more fits the same group with a single "=", so the text length can't tell the two apart and
  // the decoded size has to be checked too.
  std::string big_ok(kSandboxInlineBase64 - 2, 'A');
  big_ok += "==";  // exactly 41,943,040 zero bytes
  std::string big_over(kSandboxInlineBase64 - 1, 'A');
  big_over += "=";  // 41,943,041 bytes, the same Base64 length
  struct Case {
    Json answer;
    std::string path;
    std::string result;  // the saved file's name, or the error
    bool ok;
  } cases[] = {
      {{{"error", "expired"}, {"status", 999}}, "/mnt/data/a.csv", kExpiredText, false},
      {{{"error", "searched 1 segment(s) from chatgpt.com (auth token: yes): HTTP 404"},
        {"data_b64", "aGk="}},
       "/mnt/data/a.csv",
       "Couldn't fetch the file: searched 1 segment(s) from chatgpt.com (auth token: yes): HTTP 404",
       false},
      {{{"handed", "true"}}, "/mnt/data/a.csv", "Unexpected response from ChatGPT", false},
      {{{"handed", false}}, "/mnt/data/a.csv", "Unexpected response from ChatGPT", false},
      {Json::array({"data_b64"}), "/mnt/data/a.csv", "Unexpected response from ChatGPT", false},
      {nullptr, "/mnt/data/a.csv", "Unexpected response from ChatGPT", false},
      {{{"error", 5}, {"data_b64", 5}}, "/mnt/data/a.csv", "Unexpected response from ChatGPT", false},
      {{{"data_b64", "aGk"}}, "/mnt/data/a.csv", "Couldn't decode the file: Invalid padding", false},
      {{{"data_b64", big_over}}, "/mnt/data/big.bin",
       "Couldn't decode the file: longer than the Base64 of 41943040 bytes", false},
      {{{"data_b64", big_over + "AAAA"}}, "/mnt/data/big.bin",
       "Couldn't decode the file: longer than the Base64 of 41943040 bytes", false},
      {{{"data_b64", ""}}, "/mnt/data/empty.txt", "empty.txt", true},
      {{{"data_b64", "aGk="}}, "/mnt/data/", "Orvanel-1765843200123", true},
      {{{"data_b64", "aGk="}}, "/mnt/data/../../.bashrc", "bashrc", true},
      {{{"data_b64", "aGk="}}, "/mnt/data/a\\b:c.txt", "a-b-c.txt", true},
      {{{"data_b64", big_ok}}, "/mnt/data/big.bin", "big.bin", true},
      // A file handed to the window's own download is not saved until that download is seen.
      {{{"handed", true}}, "/mnt/data/a.csv", kNoDownloadText, false},
      {{{"handed", true}, {"url", "https://files.example/a"}}, "/mnt/data/a.csv", kNoDownloadText, false},
  };
  // A text error wins over data in the same answer, and handed must be the boolean true. big_over
  // with AAAA added has symbols after its padding, yet it gets the length message and not a symbol
  // error, so the length check comes before decoding.
  for (const auto& c : cases) {
    auto got = interpret_sandbox_answer(app, features, c.answer, c.path, hooks.clock);
    ASSERT_EQ(got.ok(), c.ok) << c.answer.dump().substr(0, 200) << " " << (got ? *got : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), c.result);
    } else {
      // Saved names are cleaned first: .bashrc loses its leading dot, and the backslash and colon
      // in a\b:c.txt become dashes.
      EXPECT_EQ(*got, in_downloads(c.result));
    }
  }
  EXPECT_EQ(fs::file_size(in_downloads("big.bin")), kSandboxInlineBytes);
  EXPECT_EQ(fs::file_size(in_downloads("empty.txt")), 0u);
  // The a.csv cases all end in an error, so a file of that name would mean a failed answer had
  // left something behind.
  EXPECT_FALSE(fs::exists(in_downloads("a.csv")));
}

// Sends the answer the way a page does, through the platform's call handler and the dispatcher to
// the bound command. An unknown token gets ok and a null value, but no entry is made for it.
TEST_F(Sandbox, TheAnsweringCommandFilesOnlyWaitingTokens) {
  BodyTable bodies;
  bind_features(bodies, features, windows);
  Dispatcher dispatcher(app, bodies);
  platform.set_call_handler([&](PageCall call) { invoke_handler(dispatcher, std::move(call)); });
  {
    std::lock_guard lock(features.sandbox_downloads.mu);
    // nullopt means still waiting. An answer of JSON null is a value of its own, so the second
    // call below must leave Json(nullptr) here and not nullopt.
    features.sandbox_downloads.results["sbx_1_aa"] = std::nullopt;
  }
  auto call = [&](const std::string& token, Json result) {
    auto a = platform.call(kChatgptLabel, "store_sandbox_download_result",
                           {{"token", token}, {"result", result}}, true,
                           "https://chatgpt.com/c/" + kConv);
    EXPECT_TRUE(platform.wait_for(a));
    return a;
  };
  auto unknown = call("sbx_1_bb", {{"handed", true}});
  EXPECT_TRUE(unknown->ok);
  EXPECT_EQ(unknown->value, nullptr);
  call("sbx_1_aa", {{"error", "first"}});
  auto second = call("sbx_1_aa", nullptr);
  EXPECT_TRUE(second->ok);
  std::lock_guard lock(features.sandbox_downloads.mu);
  EXPECT_EQ(features.sandbox_downloads.results.size(), 1u);
  EXPECT_EQ(features.sandbox_downloads.results["sbx_1_aa"], Json(nullptr));  // replaced, null kept
}

}  // namespace

/*
 * Checks how files reach the Downloads folder and how dropped files are read. A suggested name is
 * first made into a single path component, then numbered until it is free, and then either written
 * by a save or reserved for a web-view download. Download events go through one handler, which
 * decides whether a request may proceed, fills in its destination, and on the finish frees the
 * name and reports the outcome. Reservations and refusal counts live in the shared FeaturesState,
 * so calls within one test affect each other. A real scratch folder stands behind a fake platform.
 */
#include "features/downloads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "commands/dispatcher.hpp"
#include "core/testing/scratch_dir.hpp"
#include "features/bind_features.hpp"
#include "platform/fake_platform.hpp"
#include "windows/page_loads.hpp"
#include "windows/workspace_window.hpp"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// A clock that gives the same time at each call, so a fallback name such as "Orvanel-42" can be
// predicted.
MsClock stopped_at(std::int64_t ms) {
  return [ms]() -> Result<std::int64_t> { return ms; };
}

// A file that cannot be opened reads as an empty string, so a comparison proves that the file
// exists only when the expected bytes are not empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the next
// line already finds the bytes on disk.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Directory iteration has no fixed order, hence the sort. Entries are listed without being
// followed, so a dangling link appears too.
std::vector<std::string> folder_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The fake platform answers with a folder inside the scratch directory. A test can point
// platform.downloads elsewhere, or empty it, to play a missing folder.
struct Downloads : ::testing::Test {
  void SetUp() override {
    platform.downloads = scratch.file("Downloads");
    fs::create_directory(platform.downloads);
  }
  std::string in_downloads(const std::string& name) { return platform.downloads + "/" + name; }
  orv::testing::ScratchDir scratch;
  FakePlatform platform;
  App app{platform};
  WindowsState windows;
  FeaturesState features;
};

// White space around the name goes first, then leading dots, and separators and control characters
// become "-". So "..\..\etc/passwd" loses its first two dots and ends as "-..-etc-passwd". White
// space is not trimmed a second time, which is why ". env" keeps its blank. If only dots and
// blanks are left, the name is made from the clock.
TEST(DownloadNames, SuggestionsBecomeOneHarmlessComponent) {
  // 300 bytes exceed the limit by themselves. With ".tar.gz" behind them just ".gz" survives,
  // because ".tar" belongs to the stem and is cut off with its end.
  const std::string long_stem(300, 'a');
  std::string braille_blanks;
  for (int i = 0; i < 40; ++i) braille_blanks += "\u2800";
  struct Case {
    std::string suggested, name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b:c.txt", "a-b-c.txt"},
      {"..\\..\\etc/passwd", "-..-etc-passwd"},
      {"../../.bashrc", "-..-.bashrc"},
      {"..hidden", "hidden"},
      {"  .env ", "env"},
      {". env", " env"},  // blanks after the dots stay
      {"..", "Orvanel-1765843200123"},
      {" . . ", "Orvanel-1765843200123"},  // only dots and blanks
      {".. .x", " .x"},
      {"", "Orvanel-1765843200123"},
      {std::string("nul\0byte.txt", 12), "nul-byte.txt"},
      {"tab\tand\nline\x7f.txt", "tab-and-line-.txt"},
      {"c1\xc2\x85.txt", "c1-.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      // Invisible characters that make a name read as another: bidi embeddings, overrides and
      // isolates, zero-width characters, the byte-order mark.
      {"invoice\u202efdp.sh", "invoice-fdp.sh"},
      {"a\u202a\u202b\u202c\u202d.txt", "a----.txt"},
      {"x\u2066\u2067\u2068\u2069.txt", "x----.txt"},
      {"zero\u200bwidth\u200c\u200d\u2060.txt", "zero-width---.txt"},
      {"\ufeffbom.txt", "-bom.txt"},
      {"mark\u200e\u200f\u061c.txt", "mark---.txt"},
      // Every other code point Unicode draws as nothing, and the line and paragraph separators.
      {"two\u2028lines\u2029.txt", "two-lines-.txt"},
      {"soft\u00adhy\u034fphen.txt", "soft-hy-phen.txt"},
      {"mongol\u180e\u2062\u3164.txt", "mongol---.txt"},
      {"heart\u2764\ufe0f.txt", "heart\u2764-.txt"},
      {"tag\U000E0041\U000E007F.txt", "tag--.txt"},
      // A long run of blank-looking characters, which hides what follows it, is one blank.
      {"invoice" + braille_blanks + ".pdf.sh", "invoice .pdf.sh"},
      {"gap\u2003\u2003\u3000\u2800x.txt", "gap x.txt"},
      {"two  spaces.txt", "two  spaces.txt"},  // a short run stays
      {"caf\u00e9 \u6771\u4eac.txt", "caf\u00e9 \u6771\u4eac.txt"},  // other letters stay
      {"\xe2\x80\x83wide.md\xe2\x80\x83", "wide.md"},  // Unicode white space trimmed
      {long_stem + ".tar.gz", std::string(kMaxFileNameBytes - 3, 'a') + ".gz"},
      {long_stem, std::string(kMaxFileNameBytes, 'a')},
  };
  // Beyond the expected name, each result must fit the limit and hold no slash, since a slash
  // would make it more than one path component.
  for (const auto& c : cases) {
    std::string got = download_file_name(c.suggested, stopped_at(1765843200123));
    EXPECT_EQ(got, c.name) << "suggested: " << c.suggested;
    EXPECT_LE(got.size(), kMaxFileNameBytes);
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
  // A cut never splits a character.
  std::string wide;
  // Two-byte characters put a character boundary at even offsets only. The doubled string has 400
  // bytes, and the cut reaches the limit exactly because the limit is even; the UTF-8 check
  // further down would catch a half character.
  for (int i = 0; i < 100; ++i) wide += "\xc3\xbc";  // 200 bytes of "ü"
  std::string got = download_file_name(wide + wide, stopped_at(0));
  EXPECT_EQ(got.size(), kMaxFileNameBytes);
  // With WebKit's ".wkdownload" beside it, a running download's file still has a legal name.
  for (std::size_t n : {247u, 248u, 250u, 255u, 300u}) {
    // The suffix takes 11 bytes, so at most 244 of the usual 255 remain for the name. Each n is
    // the full length of the suggestion with its ".pdf", and the extension has to survive the cut.
    std::string name = download_file_name(std::string(n - 4, 'r') + ".pdf", stopped_at(0));
    EXPECT_LE(name.size() + std::string(".wkdownload").size(), 255u) << n;
    EXPECT_EQ(name.substr(name.size() - 4), ".pdf") << n;
  }
  EXPECT_TRUE(is_valid_utf8(got));
  // The clock that fails gives 0.
  EXPECT_EQ(download_file_name("...", [] { return Result<std::int64_t>(fail("clock")); }),
            "Orvanel-0");
}

// The name is split at its last dot, so "archive.tar.gz" counts as "archive.tar" and ".gz". A
// trailing dot starts no extension: it stays in the stem and the counter follows it, as in
// "notes.-1".
TEST(DownloadNames, CountersGoBeforeTheLastExtensionAndStayWithinTheLimit) {
  struct Case {
    std::string name, first_collision;
  } cases[] = {
      {"report.pdf", "report-1.pdf"},
      {"archive.tar.gz", "archive.tar-1.gz"},
      {"tar.gz", "tar-1.gz"},
      {"notes.", "notes.-1"},
      {"README", "README-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_name(split_file_name(c.name), 1), c.first_collision) << c.name;
  }
  // Counter 0 means the name as it is, so its 255 bytes are not cut. With 12, "-12" and ".txt"
  // take 7 bytes and the stem is shortened by that much below the limit.
  NameParts full{std::string(251, 'a'), ".txt"};  // 255 bytes in all
  EXPECT_EQ(candidate_name(full, 0).size(), 255u);
  EXPECT_EQ(candidate_name(full, 12), std::string(kMaxFileNameBytes - 7, 'a') + "-12.txt");
  // Here the extension alone is longer than the limit, so shortening the stem is not enough and
  // the extension has to give way too.
  NameParts huge_extension{"a", "." + std::string(254, 'x')};
  EXPECT_EQ(candidate_name(huge_extension, 3).size(), kMaxFileNameBytes);
}

// The counter goes up until no entry of that name exists: data.json and data-1.json are there, so
// the save lands on data-2.json. A file, a link and a folder all count as entries.
TEST_F(Downloads, SavesTakeTheNextFreeNameAndLeaveEveryExistingEntryAlone) {
  write_file(in_downloads("data.json"), "old");
  write_file(in_downloads("data-1.json"), "older");
  // A dangling link would lead a write outside the folder: it counts as taken and stays.
  const std::string outside = scratch.file("outside.txt");
  ASSERT_EQ(::symlink(outside.c_str(), in_downloads("notes.").c_str()), 0);
  // A folder takes a name just as a file does, so the later save under this name gets
  // "archive.tar-1.gz".
  fs::create_directory(in_downloads("archive.tar.gz"));

  auto saved = save_artifact_file(app, features, "data.json", "{\"new\":1}");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, in_downloads("data-2.json"));
  EXPECT_EQ(read_file(*saved), "{\"new\":1}");
  EXPECT_EQ(read_file(in_downloads("data.json")), "old");

  EXPECT_EQ(*save_artifact_file(app, features, "notes.", "n"), in_downloads("notes.-1"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(in_downloads("notes.")));
  EXPECT_EQ(*save_artifact_file(app, features, "archive.tar.gz", "z"), in_downloads("archive.tar-1.gz"));
  // Trailing dots stay in the name. Once the slashes are replaced, they are ordinary characters of
  // one component and lead nowhere.
  EXPECT_EQ(*save_artifact_file(app, features, "../../x/..", "p"), in_downloads("-..-x-.."));
  // A reservation only hands out a path and creates no file, so data-3.json is missing from the
  // listing below.
  EXPECT_EQ(*reserve_download_path(app, features, "data.json"), in_downloads("data-3.json"));

  struct stat st;
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // Mode 0600 keeps a saved file readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The full listing also proves that no temporary file was left. "-" sorts before ".", so the
  // numbered names come first.
  EXPECT_EQ(folder_listing(platform.downloads),
            (std::vector<std::string>{"-..-x-..", "archive.tar-1.gz", "archive.tar.gz",
                                      "data-1.json", "data-2.json", "data.json", "notes.",
                                      "notes.-1"}));
}

TEST_F(Downloads, FailuresGiveTheirTextsAndLeaveNoFileBehind) {
  // An empty path is how the fake platform plays a system that knows no Downloads folder.
  platform.downloads = "";
  EXPECT_EQ(save_artifact_file(app, features, "a.txt", "x").error(), "unknown path");
  EXPECT_EQ(reserve_download_path(app, features, "a.txt").error(), "unknown path");

  // A Downloads "folder" that is a file: the system's text, and nothing written.
  platform.downloads = scratch.file("plain-file");
  write_file(platform.downloads, "");
  EXPECT_EQ(save_artifact_file(app, features, "a.txt", "x").error(),
            "Cannot save to the Downloads folder " + platform.downloads +
                " (Not a directory (os error 20)): make sure it exists as a folder you can write to, then try "
                "again.");

  // A folder that is gone with its parent: named, with what to do; a web-view download into it
  // says the same in the page.
  platform.downloads = scratch.file("gone") + "/Downloads";
  const std::string missing = "Cannot save to the Downloads folder " + platform.downloads +
                              " (No such file or directory (os error 2)): make sure it exists as a "
                              "folder you can write to, then try again.";
  EXPECT_EQ(save_artifact_file(app, features, "a.txt", "x").error(), missing);
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
  // The finished event reports no reason, so the text about the folder has to come from looking at
  // the folder when the failure arrives.
  DownloadEvent failed{.kind = DownloadEvent::Kind::Finished, .destination = platform.downloads + "/a.txt",
                       .success = false};
  download_event_handler(app, features, kChatgptLabel, failed);
  EXPECT_EQ(platform.window(kChatgptLabel)->evaluated.back(), build_page_toast_script("Download failed. " + missing));

  // A write cut short (here by a file-size limit) leaves no partial file behind.
  platform.downloads = scratch.file("Downloads");
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error the code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so just this one save runs under it, and the checks
  // wait until the old limit and signal handler are back.
  auto cut = save_artifact_file(app, features, "big.txt", std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(cut.error(), "File too large (os error 27)");
  // The limit allowed the first 4 of the 100 bytes, so a file had been started and must have been
  // removed again.
  EXPECT_FALSE(fs::exists(in_downloads("big.txt")));
}

// The web view writes a download to "<name>.wkdownload" and moves what is there to
// "<name>.wkdownload~": a stale partial of a killed run, or a user's file of either name, makes the
// name taken, so neither is ever written over.
TEST_F(Downloads, ANameIsTakenWhileTheEnginesPartialFilesForItExist) {
  // Each case requests a download and, while it is still running, saves under the same name. The
  // save therefore lands one number further: with p4.txt and p4-1.txt.wkdownload present, the
  // download gets p4-2.txt and the save p4-3.txt.
  struct Case {
    std::vector<std::string> present;
    std::string downloaded, saved;  // the download's name, then a save's beside it
  } cases[] = {
      {{"p1.txt.wkdownload"}, "p1-1.txt", "p1-2.txt"},
      {{"p2.txt.wkdownload", "p2.txt.wkdownload~"}, "p2-1.txt", "p2-2.txt"},
      {{"p3.txt.wkdownload~"}, "p3-1.txt", "p3-2.txt"},
      {{"p4.txt", "p4-1.txt.wkdownload"}, "p4-2.txt", "p4-3.txt"},
      {{"p5.txt.wkdownload.txt"}, "p5.txt", "p5-1.txt"},  // another name altogether
  };
  for (const auto& c : cases) {
    for (const auto& name : c.present) write_file(in_downloads(name), "user's " + name);
    // The first two characters of the first entry name the case, so "p4.txt" gives "p4.txt" and
    // "p1.txt.wkdownload" gives "p1.txt".
    std::string wanted = c.present.front().substr(0, 2) + ".txt";
    DownloadEvent e{.kind = DownloadEvent::Kind::Requested, .url = "https://chatgpt.com/files/" + wanted,
                    .suggested_name = wanted, .initiator = "https://chatgpt.com/c/1"};
    EXPECT_TRUE(download_event_handler(app, features, kChatgptLabel, e));
    EXPECT_EQ(e.destination, in_downloads(c.downloaded)) << wanted;
    EXPECT_EQ(*save_artifact_file(app, features, wanted, "x"), in_downloads(c.saved)) << wanted;
    // The files that were there before must keep their bytes after both operations.
    for (const auto& name : c.present) EXPECT_EQ(read_file(in_downloads(name)), "user's " + name);
  }
}

TEST_F(Downloads, RunningWebViewDownloadsKeepTheirNamesUntilTheyFinish) {
  // The address is not on a provider host and no initiator is given, so the user gesture is what
  // lets these requests through.
  DownloadEvent first{.kind = DownloadEvent::Kind::Requested,
                      .url = "https://files.example/x/report.pdf",
                      .suggested_name = "report.pdf",
                      .user_gesture = true};
  // Copied before the handler fills in a destination, so both requests arrive with the same name
  // and an empty destination.
  DownloadEvent second = first;
  EXPECT_TRUE(download_event_handler(app, features, kChatgptLabel, first));
  EXPECT_TRUE(download_event_handler(app, features, kChatgptLabel, second));
  EXPECT_EQ(first.destination, in_downloads("report.pdf"));
  EXPECT_EQ(second.destination, in_downloads("report-1.pdf"));
  // A save meanwhile does not take a reserved name either.
  EXPECT_EQ(*save_artifact_file(app, features, "report.pdf", "mine"), in_downloads("report-2.pdf"));

  // A failed download frees its name just as a successful one does. No file was ever written in
  // this test for it, so "report.pdf" is free again at once.
  DownloadEvent done{.kind = DownloadEvent::Kind::Finished, .destination = first.destination,
                     .success = false};
  EXPECT_TRUE(download_event_handler(app, features, kChatgptLabel, done));
  EXPECT_EQ(*reserve_download_path(app, features, "report.pdf"), in_downloads("report.pdf"));
}

// Only the last component of a proposed path is used, so "/tmp/evil/../../x.sh" gives "x.sh". A
// blank proposal falls back to the last segment of the address, without its query and with its
// percent signs left as they are. An address without such a segment, or a blob or data one, gets a
// name from the clock.
TEST_F(Downloads, RequestedDownloadsAreNamedFromTheProposalElseTheAddress) {
  struct Case {
    std::string url, proposed, name;
  } cases[] = {
      {"https://cdn.example/a/b/file.csv?sig=1", "report (2).csv", "report (2).csv"},
      {"https://cdn.example/a/b/file.csv?sig=1", "/tmp/evil/../../x.sh", "x.sh"},
      {"https://cdn.example/a/b/file%20name.csv", "  ", "file%20name.csv"},
      {"https://cdn.example/a/b/", "", "Orvanel-42"},
      {"blob:https://chatgpt.com/1f0e", "", "Orvanel-42"},
      {"data:text/plain,hi", "", "Orvanel-42"},
      {"https://cdn.example/dl/.env", "", "env"},
  };
  for (const auto& c : cases) {
    DownloadEvent e{.kind = DownloadEvent::Kind::Requested, .url = c.url, .suggested_name = c.proposed,
                    .user_gesture = true};
    EXPECT_TRUE(download_event_handler(app, features, kClaudeLabel, e, stopped_at(42)));
    EXPECT_EQ(e.destination, in_downloads(c.name)) << c.url << " / " << c.proposed;
    // Finishing each download frees its name. Three cases expect "Orvanel-42", and with the name
    // still reserved the second of them would get a counter.
    DownloadEvent done{.kind = DownloadEvent::Kind::Finished, .destination = e.destination,
                       .success = true};
    download_event_handler(app, features, kClaudeLabel, done);
  }
  // Without a Downloads folder the web view's own choice stays, and the download goes on.
  platform.downloads = "";
  DownloadEvent e{.kind = DownloadEvent::Kind::Requested, .url = "https://claude.ai/y.txt",
                  .initiator = "https://claude.ai/chat/1"};
  EXPECT_TRUE(download_event_handler(app, features, kClaudeLabel, e));
  EXPECT_EQ(e.destination, "");
}

// A frame of another site inside the provider page, or another site shown in the window, saves
// nothing without the user, whatever address it points at: only what a document of the provider's
// own hosts started (the engine names it: the referrer, a "blob:" file's origin) and downloads
// that follow a click go ahead.
TEST_F(Downloads, OnlyDownloadsTheProviderPageStartsOrTheUserClicksGoAhead) {
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
  // The verdict hangs on the window's label, the initiator and the gesture. The url is there to
  // show that it does not help: the same chatgpt.com file is allowed when the provider's page
  // started it and refused when the initiator is empty. Initiator hosts are compared whole, so
  // "chatgpt.com.evil.example" does not pass, nor does another subdomain such as auth.openai.com.
  struct Case {
    const char* label;
    std::string url, initiator;
    bool gesture, allowed;
  } cases[] = {
      {kChatgptLabel, "https://chatgpt.com/backend-api/files/x.csv", "https://chatgpt.com/c/1", false, true},
      {kChatgptLabel, "https://chat.openai.com/x.csv", "https://chat.openai.com/", false, true},
      // The provider's page hands a file of its file host over.
      {kChatgptLabel, "https://files.oaiusercontent.com/f?sig=1", "https://chatgpt.com/", false, true},
      {kChatgptLabel, "blob:https://chatgpt.com/1f0e-aa", "https://chatgpt.com/1f0e-aa", false, true},
      {kClaudeLabel, "blob:https://claude.ai/77", "https://claude.ai/77", false, true},
      // A hidden foreign frame, or a foreign page in the window, pointing at the provider's host.
      {kChatgptLabel, "https://chatgpt.com/attach", "https://evil.example/frame", false, false},
      {kChatgptLabel, "https://chatgpt.com/attach", "https://chatgpt.com.evil.example/", false, false},
      {kChatgptLabel, "https://chatgpt.com/backend-api/files/x.csv", "", false, false},  // the address alone
      {kChatgptLabel, "https://evil.example/timed0.sh", "https://evil.example/frame", false, false},
      {kChatgptLabel, "blob:https://evil.example/1f0e", "https://evil.example/1f0e", false, false},
      {kChatgptLabel, "blob:null/1f0e", "null/1f0e", false, false},
      {kChatgptLabel, "data:text/plain,hi", "", false, false},
      {kChatgptLabel, "", "", false, false},
      {kChatgptLabel, "https://chatgpt.com/x.csv", "https://auth.openai.com/log-in", false, false},
      {kClaudeLabel, "https://chatgpt.com/x.csv", "https://chatgpt.com/", false, false},  // the other provider's
      {kChatgptLabel, "https://evil.example/clicked.sh", "https://evil.example/", true, true},
      {kChatgptLabel, "data:text/plain,clicked", "", true, true},
  };
  for (const auto& c : cases) {
    DownloadEvent e{.kind = DownloadEvent::Kind::Requested, .url = c.url, .suggested_name = "f.txt",
                    .user_gesture = c.gesture, .initiator = c.initiator};
    EXPECT_EQ(download_event_handler(app, features, c.label, e, stopped_at(0)), c.allowed) << c.url;
    // A refused request must be left without a destination, and an allowed one must get one. The
    // allowed cases share the name "f.txt" and are never finished, so their exact names are not
    // compared.
    EXPECT_EQ(e.destination.empty(), !c.allowed) << c.url;
  }
  // The handler only hands out paths; writing is the web view's work, so the folder stays empty
  // even for the allowed cases.
  EXPECT_TRUE(folder_listing(platform.downloads).empty());
}

TEST_F(Downloads, ARefusedBurstIsToldOncePerPageAndLoggedAFewTimes) {
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel, .url = "https://chatgpt.com/c/1"}).ok());
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kClaudeLabel, .url = "https://claude.ai/new"}).ok());
  // The refusal comes from the foreign initiator. The address itself is on the provider's host and
  // makes no difference.
  auto refuse = [&](const char* label) {
    DownloadEvent e{.kind = DownloadEvent::Kind::Requested, .url = "https://chatgpt.com/attach",
                    .initiator = "https://evil.example/frame"};
    EXPECT_FALSE(download_event_handler(app, features, label, e));
  };
  // Counts how often the refusal notice was run in the window, by comparing whole scripts, so
  // other scripts do not disturb the number.
  auto toasts = [&](const char* label) {
    const auto& evaluated = platform.window(label)->evaluated;
    return std::count(evaluated.begin(), evaluated.end(), build_page_toast_script(kRefusedDownloadText));
  };
  // A hidden frame's file every 500 ms for a long while: one notice, three log lines; the other
  // window has its own; the window's next page is told again.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 40; ++i) refuse(kChatgptLabel);
  refuse(kClaudeLabel);
  // Only the address changes here and no page-load event is sent: the count is tied to the
  // window's current address and starts again when that differs.
  platform.window(kChatgptLabel)->url = "https://chatgpt.com/c/2";
  refuse(kChatgptLabel);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(toasts(kChatgptLabel), 2);
  EXPECT_EQ(toasts(kClaudeLabel), 1);
  std::vector<std::string> told;
  for (const auto& e : platform.emitted()) {
    if (e.event == "provider-download-finished") told.push_back(e.payload["service"].get<std::string>());
  }
  // One event per notice, in the order of the refusals: the first ChatGPT page, the Claude window,
  // then the second ChatGPT page.
  EXPECT_EQ(told, (std::vector<std::string>{"chatgpt", "claude", "chatgpt"}));
  std::size_t lines = 0;
  for (std::size_t at = out.find("[downloads] refused"); at != std::string::npos; at = out.find("[downloads] refused", at + 1)) ++lines;
  // Three lines for the first ChatGPT page, one for the Claude window and one for the second
  // ChatGPT page make five, although 42 downloads were refused.
  EXPECT_EQ(lines, 5u) << out;
  // The last line logged for a page says that more will follow unlogged. It names the two hosts
  // and not the full addresses.
  EXPECT_NE(out.find("from chatgpt.com, started by evil.example (further refusals on this page are not logged)"),
            std::string::npos) << out;
  EXPECT_TRUE(folder_listing(platform.downloads).empty());
}

// The message shows the last component of the destination, or "file" when there is none. The
// Downloads folder exists here, so a failure gives the short text without advice about the folder.
TEST_F(Downloads, FinishedDownloadsShowTheirOutcomeInThePageThatStartedThem) {
  ASSERT_TRUE(platform.create_window(WindowOptions{.label = kChatgptLabel}).ok());
  struct Case {
    std::string destination;
    bool success;
    std::string message;
  } cases[] = {
      {in_downloads("chart.png"), true, "Saved to Downloads: chart.png"},
      {"", true, "Saved to Downloads: file"},
      {in_downloads("chart.png"), false, "Download failed"},
      {in_downloads("q\"<script>'.txt"), true, "Saved to Downloads: q\"<script>'.txt"},
  };
  for (const auto& c : cases) {
    DownloadEvent e{.kind = DownloadEvent::Kind::Finished, .destination = c.destination,
                    .success = c.success};
    EXPECT_TRUE(download_event_handler(app, features, kChatgptLabel, e));
    ASSERT_FALSE(platform.window(kChatgptLabel)->evaluated.empty());
    EXPECT_EQ(platform.window(kChatgptLabel)->evaluated.back(), build_page_toast_script(c.message));
  }
  // The workspace is told each outcome as well.
  std::vector<std::string> told;
  for (const auto& e : platform.emitted()) {
    if (e.label == kWorkspaceLabel && e.event == "provider-download-finished") {
      EXPECT_EQ(e.payload["service"], "chatgpt");
      told.push_back(e.payload["message"].get<std::string>());
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"Saved to Downloads: chart.png", "Saved to Downloads: file",
                                            "Download failed", "Saved to Downloads: q\"<script>'.txt"}));
  // The last case is the one whose file name holds a quote and a tag. The script must carry them
  // escaped and put the message into the page as text, so that a file name cannot become markup.
  const std::string& script = platform.window(kChatgptLabel)->evaluated.back();
  EXPECT_EQ(script.find("<script>"), std::string::npos);
  EXPECT_NE(script.find("textContent"), std::string::npos);
  EXPECT_NE(script.find("4000"), std::string::npos);
  // A page that is gone: the toast is dropped and nothing fails.
  DownloadEvent e{.kind = DownloadEvent::Kind::Finished, .success = true};
  // No Claude window was created in this test, so the toast has no page to run in.
  EXPECT_TRUE(download_event_handler(app, features, kClaudeLabel, e));
}

// Adds file drops to the download fixture. A drop goes through the same function the workspace
// window's drag handler uses, which records the paths in windows.dropped_paths, and
// read_dropped_file answers only for paths recorded there.
struct Dropped : Downloads {
  std::string drop(const std::string& name, const std::string& bytes) {
    std::string path = scratch.file(name);
    write_file(path, bytes);
    deliver({path});
    return path;
  }
  void deliver(std::vector<std::string> paths) {
    emit_file_drag_event(app, windows, FileDragEvent{FileDragEvent::Kind::Dropped, std::move(paths)});
  }
  // Gives "read" for a success, so one table can hold accepted and refused files side by side.
  std::string error_for(const std::string& path) {
    auto r = read_dropped_file(windows.dropped_paths, path);
    return r ? "read" : r.error();
  }
};

TEST_F(Dropped, DroppedTextFilesAreReadWhole) {
  std::string text = "Deploy \xe2\x9c\x93\n";
  auto read = read_dropped_file(windows.dropped_paths, drop("deploy notes (1).md", text));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->dump(), Json({{"name", "deploy notes (1).md"}, {"content", text}}).dump());
  // The object keeps insertion order: sorted keys would put "content" first.
  EXPECT_EQ(read->begin().key(), "name");
}

TEST_F(Dropped, EachRefusalGivesItsText) {
  std::string folder = scratch.file("folder");
  fs::create_directory(folder);
  // gone.txt is recorded as dropped but never existed, which separates a missing file from one
  // that was not dropped. The folder is delivered with and without its trailing slash, since both
  // spellings are asked for below.
  deliver({folder, scratch.file("gone.txt"), folder + "/"});
  // This file exists and can be read, so its refusal can only come from its not having been
  // dropped.
  std::string never = scratch.file("never-dropped.txt");
  write_file(never, "secret");
  // The files are written and dropped while the table is being built, before the first read.
  // Exactly 500000 bytes are still accepted. The size in the text is cut to whole thousands, so
  // 500001 bytes read as "500k > 500k" and 1234567 as 1234k. Two of the texts are byte sequences
  // that look like UTF-8 but are forbidden by it: an overlong form and an encoded surrogate.
  struct Case {
    std::string path, error;
  } cases[] = {
      {drop("exact.txt", std::string(500000, 'a')), "read"},
      {drop("over.txt", std::string(500001, 'a')), "File too large (500k > 500k)"},
      {drop("big.txt", std::string(1234567, 'a')), "File too large (1234k > 500k)"},
      {drop("latin1.txt", "caf\xe9"), "Could not read file as text: stream did not contain valid UTF-8"},
      {drop("overlong.txt", "\xc0\xaf"), "Could not read file as text: stream did not contain valid UTF-8"},
      {drop("surrogate.txt", "\xed\xa0\x80"), "Could not read file as text: stream did not contain valid UTF-8"},
      {folder, "Not a file"},
      {folder + "/", "Not a file"},
      {scratch.file("gone.txt"), "Could not access file: No such file or directory (os error 2)"},
      {never, "Could not access file: not a file dropped on the workspace"},
      {"/etc/passwd", "Could not access file: not a file dropped on the workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_for(c.path), c.error) << c.path;
  EXPECT_EQ(read_file(never), "secret");
}

// Takes the whole way from a page call to the body. The file is there from the start, and the same
// call is made before and after the drop, so the drop alone turns the refusal into an answer.
TEST_F(Dropped, TheCommandsAnswerThroughTheDispatcher) {
  BodyTable bodies;
  bind_features(bodies, features, windows);
  Dispatcher dispatcher(app, bodies);
  platform.set_call_handler([&](PageCall call) { invoke_handler(dispatcher, std::move(call)); });
  // Creating the workspace window installs the drag handler that is called by hand further down.
  ASSERT_TRUE(ensure_workspace_shell_window(app, windows).ok());
  std::string path = scratch.file("n.txt");
  write_file(path, "hi");
  auto refused = platform.call(kWorkspaceLabel, "read_dropped_file", {{"path", path}}, true,
                               "orvanel://app/index.html");
  ASSERT_TRUE(platform.wait_for(refused));
  EXPECT_FALSE(refused->ok);
  // The window's drag handler is what records a drop.
  platform.window(kWorkspaceLabel)->on_file_drag(kWorkspaceLabel,
                                                 FileDragEvent{FileDragEvent::Kind::Dropped, {path}});
  auto read = platform.call(kWorkspaceLabel, "read_dropped_file", {{"path", path}}, true,
                            "orvanel://app/index.html");
  ASSERT_TRUE(platform.wait_for(read));
  EXPECT_TRUE(read->ok) << read->value;
  EXPECT_EQ(read->value, Json({{"name", "n.txt"}, {"content", "hi"}}));
  auto saved = platform.call(kWorkspaceLabel, "save_artifact_file",
                             {{"filename", "Orvanel-artifact.html"}, {"contents", "<p>x</p>"}}, true,
                             "orvanel://app/index.html");
  ASSERT_TRUE(platform.wait_for(saved));
  // The command answers with the full path the file was given, not with the name that was asked
  // for.
  EXPECT_EQ(saved->value, in_downloads("Orvanel-artifact.html"));
}

}  // namespace

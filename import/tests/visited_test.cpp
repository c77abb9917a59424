// Conversations a provider window shows become cached threads, on a real database file.
#include <gtest/gtest.h>

#include "core/threads.hpp"
#include "import/tests/import_fixture.hpp"
#include "import/visited.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Works on the fixture's database file by path, because the function under test takes a path and
// not an open connection.
struct Visited : ImportDb {
  std::filesystem::path path() { return dir / "orvanel.sqlite"; }
  // Registers one address and returns what was printed, so a test can tell a stored visit (one log
  // line) from an ignored one (empty text). Both must succeed; an address without a conversation
  // is not an error.
  std::string register_url(const std::string& service, const std::string& url) {
    ::testing::internal::CaptureStdout();
    auto r = register_visited_provider_thread(path(), shipped_provider_hosts(), service, url);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok()) << r.error();
    return out;
  }
  // Reads one column of the thread with this service and remote id. The column name is joined into
  // the SQL, since a bound parameter can only stand for a value.
  std::string col(const std::string& service, const std::string& remote, const std::string& column) {
    return value("SELECT " + column + " FROM threads WHERE service = ?1 AND remote_thread_id = ?2",
                 service, remote);
  }
};

}  // namespace

// An id is taken only from the path of an https address on one of the service's own hosts: after
// /c/ for chatgpt, also below a /g/ prefix, and after /chat/ for claude. Query and fragment are
// cut off first, so "/c/abc?model=x" gives "abc", and a conversation path inside a query gives
// nothing.
TEST(VisitedIds, OnlyTheProvidersOwnConversationPathsOnItsOwnHosts) {
  const ProviderHosts hosts = shipped_provider_hosts();
  struct Case {
    const char* service;
    const char* url;
    // Empty when the address must not be taken for a conversation.
    std::optional<std::string> id;
  } cases[] = {
      {"chatgpt", "https://chatgpt.com/c/abc?model=x", "abc"},
      {"chatgpt", "https://chat.openai.com/c/abc", "abc"},
      {"chatgpt", "https://chatgpt.com/g/g-p-123/c/6790-ab#end", "6790-ab"},
      {"claude", "https://claude.ai/chat/2b7e1c0a-6f3e-4f1a-9c55-0d1e2f3a4b5c", "2b7e1c0a-6f3e-4f1a-9c55-0d1e2f3a4b5c"},
      {"chatgpt", "https://chatgpt.com/c/", std::nullopt},
      {"chatgpt", "https://chatgpt.com/c/?x=1", std::nullopt},
      {"chatgpt", "https://chatgpt.com/", std::nullopt},
      // A sign-in page's query, another provider's host, a foreign host: no conversation.
      {"chatgpt", "https://auth.openai.com/log-in?next=/c/xyz/more", std::nullopt},
      {"chatgpt", "https://chatgpt.com/auth/login?next=/c/xyz", std::nullopt},
      {"chatgpt", "https://claude.ai/chat/z9", std::nullopt},
      {"chatgpt", "https://claude.ai/c/z9", std::nullopt},
      {"claude", "https://chatgpt.com/chat/z9", std::nullopt},
      {"claude", "https://claude.ai/c/z9", std::nullopt},
      {"claude", "https://claude.ai/c/?next=/chat/z9", std::nullopt},
      {"chatgpt", "https://chatgpt.com.example.net/c/abc", std::nullopt},
      {"chatgpt", "http://chatgpt.com/c/abc", std::nullopt},
      // Odd, encoded ids name no conversation.
      {"chatgpt", "https://chatgpt.com/c/a%20b", std::nullopt},
      {"chatgpt", "https://chatgpt.com/c/%2E%2E", std::nullopt},
      {"claude", "https://claude.ai/chat/a.b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visited_conversation_id(hosts, c.service, c.url), c.id) << c.service << " " << c.url;
  }
  // The placeholder keeps the first 12 characters of the id, so "0123456789abcdef" ends at "b"; a
  // shorter id is used whole.
  EXPECT_EQ(cached_thread_title("0123456789abcdef"), "Cached thread 0123456789ab");
  EXPECT_EQ(cached_thread_title("short"), "Cached thread short");
  // The cut counts characters, not bytes: é takes two bytes in UTF-8, and a cut at 12 bytes would
  // leave only six of them.
  EXPECT_EQ(cached_thread_title("ééééééééééééé"), "Cached thread éééééééééééé");
}

TEST_F(Visited, ANewConversationIsStoredUnderItsPlaceholderAndKeepsItOnRevisit) {
  EXPECT_EQ(register_url("chatgpt", "https://chatgpt.com/c/0123456789abcdef?model=x"),
            "[chatgpt] registered remote-available thread 0123456789abcdef (Cached thread 0123456789ab)\n");
  // The local id is derived from service and remote id, so it can be worked out again without
  // reading the row.
  EXPECT_EQ(col("chatgpt", "0123456789abcdef", "id"), remote_thread_local_id("chatgpt", "0123456789abcdef"));
  EXPECT_EQ(col("chatgpt", "0123456789abcdef", "origin_kind"), "remote_available");
  // A value no real visit would write, so the check after the second visit shows whether the time
  // was touched.
  exec("UPDATE threads SET last_updated = 5 WHERE remote_thread_id = '0123456789abcdef'");
  register_url("chatgpt", "https://chatgpt.com/c/0123456789abcdef");
  EXPECT_EQ(col("chatgpt", "0123456789abcdef", "title"), "Cached thread 0123456789ab");
  // A visit is no change of the conversation: its Updated time stays.
  EXPECT_EQ(col("chatgpt", "0123456789abcdef", "last_updated"), "5");
  // A home or sign-in page names no conversation and stores nothing; nor does another host.
  EXPECT_EQ(register_url("chatgpt", "https://chatgpt.com/"), "");
  EXPECT_EQ(register_url("chatgpt", "https://auth.openai.com/log-in?next=/c/zz1"), "");
  EXPECT_EQ(register_url("chatgpt", "https://claude.ai/chat/zz2"), "");
  // The fixture's own thread and the one registered above; the three ignored addresses added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 2);
}

TEST_F(Visited, ADeletedOrTitledThreadComesBackWithItsTitle) {
  // Sets up a thread the user named and that was later marked deleted, with misses already
  // counted.
  exec("UPDATE threads SET is_deleted = 1, deletion_miss_count = 3, user_titled = 1, "
       "title = 'Mine', origin_kind = 'imported' WHERE id = 't1'");
  // Seeing the conversation in the window proves it still exists, so the flag and the miss count
  // are both reset. If the count stayed at 3, later misses would add to the old ones.
  register_url("chatgpt", "https://chatgpt.com/c/conv-1");
  EXPECT_EQ(col("chatgpt", "conv-1", "is_deleted"), "0");
  EXPECT_EQ(col("chatgpt", "conv-1", "deletion_miss_count"), "0");
  EXPECT_EQ(col("chatgpt", "conv-1", "title"), "Mine");
  EXPECT_EQ(col("chatgpt", "conv-1", "origin_kind"), "imported");
}

TEST_F(Visited, AnOlderConversationOfAThreadChangesNothing) {
  // Makes old-conv an earlier conversation of t1, whose current one is conv-1.
  exec("INSERT INTO thread_remote_chain (thread_id, remote_thread_id, service, position) "
       "VALUES ('t1', 'old-conv', 'chatgpt', 0)");
  exec("UPDATE threads SET last_updated = 7 WHERE id = 't1'");
  // The visit resolves through the chain to t1, so the log line names conv-1 and the stored title
  // instead of the address that was opened.
  EXPECT_EQ(register_url("chatgpt", "https://chatgpt.com/c/old-conv"),
            "[chatgpt] registered remote-available thread conv-1 (T)\n");
  // No thread is made for the old id, and the time set above stays at 7.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE id = 't1'"), "7");
}

TEST_F(Visited, FailuresAreAnsweredNotThrown) {
  const ProviderHosts hosts = shipped_provider_hosts();
  // An empty path must give an error. The address is a valid conversation, so the call cannot end
  // early with the success that an ignored page gets.
  EXPECT_FALSE(register_visited_provider_thread("", hosts, "chatgpt", "https://chatgpt.com/c/x").ok());
  // The folder does not exist, and SQLite does not create folders, so opening the file fails; that
  // too has to arrive as an error in the Result.
  EXPECT_FALSE(register_visited_provider_thread(dir / "missing" / "no.sqlite", hosts, "claude",
                                                "https://claude.ai/chat/x").ok());
}

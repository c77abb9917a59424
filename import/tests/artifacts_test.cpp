/*
 * Tests how artifacts handed over by a provider's window are archived for a thread and put on its
 * assistant turns. A hand-over goes through attach, which archives the sources that are long
 * enough and then reapplies the thread's whole archive. Other tests write archive rows or turns
 * themselves and call the reapply directly. The archive is kept apart from the turns, so artifacts
 * outlast a rebuild that gives every turn a new id.
 */
#include <gtest/gtest.h>

#include "import/artifacts.hpp"
#include "import/tests/import_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// 5 + 10 + 6 = 21 bytes, just over the limit of twenty.
const std::string kSvg20 = "<svg>0123456789</svg>";  // long enough to archive

ProviderArtifactInput artifact(std::string prefix, std::string source,
                               std::optional<std::string> type = std::nullopt,
                               std::optional<std::string> message_id = std::nullopt) {
  return ProviderArtifactInput{std::move(prefix), std::move(source), std::move(type), std::move(message_id)};
}

struct Artifacts : ImportDb {
  std::vector<std::string> emitted;
  int opened = 0;

  Result<std::uint32_t> attach(const std::vector<ProviderArtifactInput>& list,
                               std::optional<std::string> caller = "chatgpt",
                               const std::string& service = "chatgpt",
                               const std::string& remote = "conv-1") {
    // The hand-over gets its own connection to the same file through this opener. Counting the
    // calls shows which requests are answered before the database is touched.
    DbOpener open = [this]() -> DbResult<Db> {
      ++opened;
      return open_db_at(dir / "orvanel.sqlite");
    };
    return attach_provider_artifacts(caller, service, remote, list, open,
                                     [this](const std::string& id) { emitted.push_back(id); });
  }
  void reply(const std::string& id, const std::string& text, std::int64_t at,
             std::optional<std::string> node = std::nullopt) {
    add({.id = id, .role = "assistant", .raw = raw_text(text), .created_at = at, .node_id = node});
  }
  std::int64_t archived() { return count("SELECT COUNT(*) FROM artifact_archive"); }
};

}  // namespace

TEST_F(Artifacts, SourcesUnderTwentyBytesAreSkipped) {
  reply("r1", "A reply that drew something for the user", 100, "msg-1");
  const std::string twenty = "<svg>012345678</svg>";
  ASSERT_EQ(twenty.size(), 20u);  // the first hand-over below trims to 19
  // The first source has 23 bytes with its padding but 19 without, so it is skipped: the limit
  // applies to the trimmed length. The second trims to exactly 20 and is accepted.
  auto done = attach({artifact("A reply", "   " + twenty.substr(1) + "\n", "svg", "msg-1"),
                      artifact("A reply", "  " + twenty + " ", std::nullopt, " msg-1 ")});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(archived(), 1);
  // Trimming serves only the length check; the source is archived and attached with its spaces.
  EXPECT_EQ(value("SELECT artifact_source FROM artifact_archive"), "  " + twenty + " ");
  // No type was given, so "html" is used. The message id, in contrast to the source, is stored
  // trimmed.
  EXPECT_EQ(value("SELECT artifact_type FROM artifact_archive"), "html");
  EXPECT_EQ(value("SELECT provider_node_id FROM artifact_archive"), "msg-1");
  EXPECT_EQ(turn_col("r1", "artifact_source"), "  " + twenty + " ");
  // The callback gets the local thread's id, not the conversation id of the provider.
  EXPECT_EQ(emitted, std::vector<std::string>{"t1"});
}

TEST_F(Artifacts, HandOverRules) {
  reply("r1", "First reply with a canvas in it", 100);
  // An empty list answers 0 without the database.
  EXPECT_EQ(*attach({}), 0u);
  EXPECT_EQ(opened, 0);
  // A blank conversation id names no conversation.
  EXPECT_EQ(*attach({artifact("First reply", kSvg20)}, "chatgpt", "chatgpt", " \t"), 0u);
  EXPECT_EQ(opened, 0);
  // No local thread for the conversation: 0, nothing archived.
  EXPECT_EQ(*attach({artifact("First reply", kSvg20)}, "chatgpt", "chatgpt", "no-such-conv"), 0u);
  EXPECT_EQ(archived(), 0);
  // An explicit empty type stays empty; a repeated key replaces the row.
  EXPECT_EQ(*attach({artifact("unmatched text", kSvg20, "")}), 0u);
  // Both prefixes are the same key once runs of white space are collapsed, so this second
  // hand-over replaces the first row's source and its empty type. Neither matches a turn, so the
  // answer is 0 although a row was archived.
  EXPECT_EQ(*attach({artifact("unmatched  text", kSvg20 + "v2", "svg")}), 0u);
  EXPECT_EQ(archived(), 1);
  EXPECT_EQ(value("SELECT artifact_source || '|' || artifact_type FROM artifact_archive"), kSvg20 + "v2|svg");
  EXPECT_TRUE(emitted.empty());  // nothing updated, nothing emitted
}

TEST_F(Artifacts, OnlyTheServicesOwnWindowHandsOver) {
  reply("r1", "First reply with a canvas in it", 100);
  // A caller of another service and a caller without a label are refused alike, and before the
  // database is opened.
  for (auto caller : std::vector<std::optional<std::string>>{"claude", std::nullopt}) {
    auto done = attach({artifact("First reply", kSvg20)}, caller);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "attach_provider_artifacts refused: the calling window is not the chatgpt window");
  }
  EXPECT_EQ(opened, 0);
  // Two threads now share the remote id "conv-1". The archived row must go to the one of the
  // calling service.
  add_thread("t-claude", "claude", "conv-1");
  EXPECT_TRUE(attach({artifact("x", kSvg20)}, "claude", "claude").ok());
  EXPECT_EQ(value("SELECT thread_id FROM artifact_archive"), "t-claude");
}

TEST_F(Artifacts, TooShortSourcesStillReapplyTheArchive) {
  reply("r1", "First reply with a canvas in it", 100);
  // The row is only archived here and not yet applied, so the turn is still without an artifact
  // when the hand-over begins.
  archive_provider_artifact(db, "t1", "", "First reply with", "html", kSvg20);
  // "short" is skipped, and the 1 counts the turn updated from the earlier archive row.
  EXPECT_EQ(*attach({artifact("x", "short")}), 1u);
  EXPECT_EQ(turn_col("r1", "artifact_source"), kSvg20);
}

TEST_F(Artifacts, MatchingRules) {
  struct Case {
    const char* name;
    std::string node, prefix;
    bool matches;
  };
  // An exact node id wins even over unrelated text. Otherwise texts are compared by prefix in
  // either direction, with white space collapsed and letter case kept, and both sides need at
  // least eight characters.
  const Case cases[] = {
      {"node id", "n-1", "unrelated text entirely", true},
      {"unknown node, text", "n-other", "Thirty characters of reply", true},
      {"prefix of the turn", "", "Thirty   characters", true},
      {"turn is a prefix of it", "", "Thirty characters of reply ok and then more words", true},
      {"under eight", "n-other", "Thirty ", false},
      {"other text", "", "Something else", false},
      {"letter case", "", "thirty characters", false},
  };
  for (const auto& c : cases) {
    // The archive has to be emptied as well, or rows of earlier cases would be applied again to
    // the new turns.
    exec("DELETE FROM turns; DELETE FROM artifact_archive");
    // The user turn has the same text as the reply, which shows that only assistant turns receive
    // artifacts.
    add({.id = "u", .role = "user", .raw = raw_text("Thirty characters of reply ok"), .created_at = 50});
    reply("r1", "Thirty characters of reply ok", 100, "n-1");
    // "Thirty" is a prefix of several of the archived texts, so without the minimum length it
    // would match them.
    reply("tiny", "Thirty", 90);  // under eight characters: never matched by text
    archive_provider_artifact(db, "t1", c.node, c.prefix, "svg", kSvg20);
    EXPECT_EQ(reapply_archived_artifacts(db, "t1"), c.matches ? 1u : 0u) << c.name;
    EXPECT_EQ(turn_col("r1", "artifact_source"), c.matches ? kSvg20 : "<null>") << c.name;
    EXPECT_EQ(turn_col("u", "artifact_source"), "<null>") << c.name;
    EXPECT_EQ(turn_col("tiny", "artifact_source"), "<null>") << c.name;
  }
}

TEST_F(Artifacts, NeverOverwritesAndLaterRowsWinOnAFreeTurn) {
  reply("has", "A reply that already has one", 100, "n-has");
  exec("UPDATE turns SET artifact_source = 'own', artifact_type = 'html' WHERE id = 'has'");
  reply("free", "A reply without any artifact", 200, "n-free");
  archive_provider_artifact(db, "t1", "n-has", "", "svg", kSvg20);
  // This row has no node id and the next one has. Rows with an empty node id are visited first, so
  // "n-free" is applied last and wins.
  archive_provider_artifact(db, "t1", "", "A reply without", "svg", "first " + kSvg20);
  archive_provider_artifact(db, "t1", "n-free", "", "html", "second " + kSvg20);
  // The 2 counts updates, not turns: both fall on "free". A turn that had an artifact before the
  // pass is left alone, but one filled during the pass can be filled again.
  EXPECT_EQ(reapply_archived_artifacts(db, "t1"), 2u);
  EXPECT_EQ(turn_col("has", "artifact_source"), "own");
  EXPECT_EQ(turn_col("free", "artifact_source"), "second " + kSvg20);  // visited after ''
}

TEST_F(Artifacts, ArchiveAndReapplySurviveARebuild) {
  add({.id = "q", .role = "user", .raw = raw_text("Draw me a house"), .created_at = 100});
  add({.id = "old-a", .role = "assistant", .raw = raw_text("Here is a house drawing for you", "node-1"),
       .created_at = 200, .node_id = "node-1", .artifact_type = "svg", .artifact_source = "<svg>house</svg>"});
  add({.id = "old-b", .role = "assistant", .raw = raw_text("And here is a garden with trees"),
       .created_at = 300, .artifact_type = "html", .artifact_source = "<div>garden</div>"});
  auto archived_rows = archive_artifact_turns(db, "t1");
  ASSERT_TRUE(archived_rows.ok()) << archived_rows.error();
  EXPECT_EQ(*archived_rows, 2u);

  // The rebuild: every turn replaced under new ids; the second reply changed its node id.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
  exec("DELETE FROM turns WHERE thread_id = 't1'");
  add({.id = "new-q", .role = "user", .raw = raw_text("Draw me a house"), .created_at = 1000});
  // The text was revised, so only the unchanged node id can bring the svg back to this reply.
  add({.id = "new-a", .role = "assistant", .raw = raw_text("Here is a house drawing, revised"),
       .created_at = 1010, .node_id = "node-1"});
  // The text still matches its archived row, but the new turn came with an artifact of its own,
  // which stays.
  add({.id = "new-b", .role = "assistant", .raw = raw_text("And here is a  garden with trees"),
       .created_at = 1020, .node_id = "node-9", .artifact_type = "html", .artifact_source = "kept"});
  // Runs inside the open transaction, so it has to use the caller's connection and see rows that
  // are not committed yet.
  EXPECT_EQ(reapply_archived_artifacts(db, "t1"), 1u);
  ASSERT_TRUE(db.exec("COMMIT").ok());

  EXPECT_EQ(turn_col("new-a", "artifact_source"), "<svg>house</svg>");
  EXPECT_EQ(turn_col("new-a", "artifact_type"), "svg");
  EXPECT_EQ(turn_col("new-b", "artifact_source"), "kept");
  EXPECT_EQ(turn_col("new-q", "artifact_source"), "<null>");
  // Both rows remain after use, ready for the next rebuild.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_archive"), 2);
}

TEST_F(Artifacts, AnUnreadableArtifactRowIsPassedOver) {
  add({.id = "a", .raw = raw_text("one"), .artifact_type = "svg", .artifact_source = kSvg20});
  add({.id = "b", .raw = raw_text("two"), .created_at = 2000, .artifact_type = "svg", .artifact_source = kSvg20});
  // A blob cannot be read as the text that the type should be, so this row is left out while the
  // listing goes on.
  exec("UPDATE turns SET artifact_type = x'01' WHERE id = 'a'");
  add({.id = "c", .raw = "{broken", .created_at = 3000, .artifact_type = "svg", .artifact_source = kSvg20});
  auto rows = list_artifact_turns(db, "t1");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text, "two");
  EXPECT_EQ((*rows)[1].text, "");  // a malformed raw JSON is an object without members
}

TEST_F(Artifacts, AListingCutShortIsAnErrorNotAShorterList) {
  // One transaction around the 200 inserts spares a commit for each of them.
  exec("BEGIN");
  for (int i = 0; i < 200; ++i) {
    add({.id = "t" + std::to_string(i), .raw = raw_text("reply " + std::to_string(i)),
         .created_at = 1000 + i, .artifact_type = "svg", .artifact_source = kSvg20});
  }
  exec("COMMIT");
  int ops = 0;
  // SQLite calls the handler after each virtual machine instruction and interrupts the statement
  // once it returns nonzero, here after 2000, too few to list all 200 rows.
  sqlite3_progress_handler(
      db.handle(), 1, [](void* n) { return ++*static_cast<int*>(n) > 2000 ? 1 : 0; }, &ops);
  auto rows = list_artifact_turns(db, "t1");
  // The message reads rows->size() only if the expectation fails, that is, when rows does hold a
  // list.
  EXPECT_FALSE(rows.ok()) << "listed " << rows->size() << " of 200";
  // The counter starts again so that the archiving gets its own 2000 instructions and is cut off
  // midway too, not at its first step.
  ops = 0;
  EXPECT_FALSE(archive_artifact_turns(db, "t1").ok());
  // The handler must be removed before the count below, which would otherwise be interrupted as
  // well.
  sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  // A listing that was cut short archives nothing, not even the rows already read.
  EXPECT_EQ(archived(), 0);
}

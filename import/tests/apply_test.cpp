// What a replace does to each stored turn, and the safe forms around the rebuild.
#include <gtest/gtest.h>

#include "bridge/retry.hpp"
#include "core/text.hpp"
#include "import/imported_turn.hpp"
#include "import/tests/command_fixture.hpp"

using namespace orv;
using namespace orv::testing;

// A replace dates the captured turns backwards from the import's time, 10 ms apart: with three
// turns the places are kNow - 30, kNow - 20 and kNow - 10, so the last one always lies just before
// kNow.
TEST_F(ImportCommand, ReplaceWritesEachCapturedTurnAtItsPlace) {
  // The padding around role and text must be gone in the stored row, since the id and the raw JSON
  // below are built from the trimmed values.
  ProviderImportTurnInput first = cap(" user ", "  Plan a trip  ", "n1");
  first.rendered_html = "<p>Plan a trip</p>";
  first.created_at = 1699999999123;
  ProviderImportTurnInput blank_html = cap("assistant", "Sure.", "n3");
  // HTML of white space only is stored as NULL, and the id of this turn then rests on its text
  // "Sure.".
  blank_html.rendered_html = "  \n ";
  auto answer = run(capture({first, cap("system", "You are helpful", "n2"), blank_html}));
  ASSERT_TRUE(answer.ok()) << answer.error();

  auto st = db.prepare(
      "SELECT id, role, content_rendered_html, content_raw_json, created_at, has_images, attempt_id, "
      "sync_state, provider_node_id, provider_created_at, artifact_type FROM turns WHERE thread_id = 't1' "
      "ORDER BY created_at");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  // The same inputs give the same id: thread, role, the place in time and the rendered HTML, which
  // goes before the plain text when it is not blank.
  EXPECT_EQ(*st->text(0), stable_turn_id("t1", "user", kNow - 30, "<p>Plan a trip</p>"));
  EXPECT_EQ(*st->text(1), "user");
  EXPECT_EQ(**st->opt_text(2), "<p>Plan a trip</p>");
  EXPECT_EQ(*st->text(3),
            R"({"imageUrls":[],"providerCreatedAt":1699999999123,"source":"json_mapping","sourceNodeId":"n1","text":"Plan a trip"})");
  EXPECT_EQ(*st->int64(4), kNow - 30);
  EXPECT_EQ(*st->int64(5), 0);
  // A row written from the capture belongs to no local send, so its attempt id is NULL.
  EXPECT_EQ(st->column_type(6), SQLITE_NULL);
  EXPECT_EQ(*st->text(7), "provider_confirmed");
  EXPECT_EQ(*st->text(8), "n1");
  // The column is read as a floating point number; a millisecond time of this size is represented
  // exactly, so comparing for equality is sound.
  EXPECT_EQ(*st->real(9), 1699999999123.0);
  ASSERT_TRUE(*st->step());  // the system turn left no row, but kept its place
  EXPECT_EQ(*st->text(0), stable_turn_id("t1", "assistant", kNow - 10, "Sure."));
  EXPECT_EQ(st->column_type(2), SQLITE_NULL);
  EXPECT_EQ(*st->int64(4), kNow - 10);
  EXPECT_EQ(st->column_type(9), SQLITE_NULL);
  // No third row may follow. The system turn used up kNow - 20 without being stored.
  EXPECT_FALSE(*st->step());
}

TEST_F(ImportCommand, ChatgptReplaceKeepsPendingLocalTurnsAfterTheCapture) {
  // This turn is already confirmed by the provider and the capture no longer has it, so the
  // replace drops it. Only local turns still waiting for or lacking the provider's confirmation
  // can be kept.
  add({.id = "old", .role = "assistant", .raw = raw_text("old reply"), .created_at = 100,
       .sync_state = "provider_confirmed"});
  add({.id = "pend", .role = "user", .raw = raw_text("What about trains?"), .created_at = 200,
       .attempt_id = "bridge_attempt_1_aaaaaa", .sync_state = "provider_pending"});
  // This text differs from the captured one only in its white space. Runs of white space compare
  // as equal, so the local copy goes and the captured form, line break included, takes its place.
  add({.id = "spaced", .role = "user", .raw = raw_text("Book the hotel now"), .created_at = 210,
       .attempt_id = "bridge_attempt_2_bbbbbb", .sync_state = "provider_abandoned"});
  ASSERT_TRUE(run(capture({cap("user", "Plan a trip"), cap("assistant", "Sure"),
                           cap("user", "Book the\n  hotel now")}))
                  .ok());
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:Plan a trip:provider_confirmed",
                                                  "assistant:Sure:provider_confirmed",
                                                  "user:Book the\n  hotel now:provider_confirmed",
                                                  "user:What about trains?:provider_pending"}));
  // A kept turn is not written anew: its id and attempt id survive, and with them the link to the
  // send it came from.
  EXPECT_EQ(turn_col("pend", "attempt_id"), "bridge_attempt_1_aaaaaa");
  // The kept turn moves from 200 to kNow + 10. The captured turns now stand at kNow - 30 to kNow -
  // 10, so its old time would have sorted it before the whole conversation.
  EXPECT_EQ(turn_col("pend", "created_at"), std::to_string(kNow + 10));
}

// A Claude send that failed, then a sync of the conversation grown at Claude: the message the
// capture lacks stays with its Retry, as on ChatGPT.
TEST_F(ImportCommand, ClaudeReplaceKeepsTheLocalTurnsTheCaptureLacks) {
  // The capture below names Claude as its service, so the fixture's thread has to belong to Claude
  // before the import looks for it.
  exec("UPDATE threads SET service = 'claude'");
  add({.id = "pend", .role = "user", .raw = raw_text("What about trains?"), .created_at = 200,
       .attempt_id = "bridge_attempt_1_aaaaaa", .sync_state = "provider_abandoned"});
  // The failed attempt must stay failed through the replace. Were it confirmed along with the
  // others, the kept turn would no longer be listed as one to retry.
  add_attempt("bridge_attempt_1_aaaaaa", "failed", kNow - 500000);
  ASSERT_TRUE(run(capture({cap("user", "Plan a trip"), cap("assistant", "Sure"), cap("user", "And a hotel?"),
                           cap("assistant", "The Ritz.")}, "claude-api", "claude")).ok());
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:Plan a trip:provider_confirmed",
                                                  "assistant:Sure:provider_confirmed",
                                                  "user:And a hotel?:provider_confirmed",
                                                  "assistant:The Ritz.:provider_confirmed",
                                                  "user:What about trains?:provider_abandoned"}));
  // The list is made from the turn together with its attempt, so it finds "pend" only if the
  // rebuild kept both the turn's id and its attempt id.
  auto failed = list_failed_turn_ids(ReadStore(file), "t1");
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(*failed, std::vector<std::string>{"pend"});
}

// A bridged reply stored while it streamed differs from the provider's final one, so the text
// rule alone would keep it beside the final copy, and the thread would hold a reply twice.
TEST_F(ImportCommand, APartialBridgedReplyGoesWhenTheCaptureAnswersItsQuestion) {
  // Question and reply share one attempt id. That is what ties the partial reply to its question,
  // since its own text "Take the" equals nothing in the capture.
  add({.id = "q", .role = "user", .raw = raw_text("Which tram?"), .created_at = 100,
       .attempt_id = "bridge_attempt_1_aaaaaa", .sync_state = "provider_pending"});
  add({.id = "r", .role = "assistant", .raw = raw_text("Take the"), .created_at = 110,
       .attempt_id = "bridge_attempt_1_aaaaaa", .sync_state = "provider_pending"});
  add_attempt("bridge_attempt_1_aaaaaa", "local_final_pending_confirmation", kNow - 500000);
  // "Which  tram?" has two spaces and still matches the stored question. An assistant turn follows
  // it, so the question counts as answered and the stored partial reply is removed.
  ASSERT_TRUE(run(capture({cap("user", "Which  tram?"), cap("assistant", "Take the 4 to the harbour.")})).ok());
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:Which  tram?:provider_confirmed",
                                                  "assistant:Take the 4 to the harbour.:provider_confirmed"}));
  // The send has its answer in the capture, so the replace also closes its attempt.
  EXPECT_EQ(value("SELECT status FROM send_attempts"), "confirmed");
}

TEST_F(ImportCommand, APartialBridgedReplyStaysWhileTheCaptureLacksItsAnswer) {
  // An earlier question with an answer in the capture makes the case harder: "The 4." belongs to
  // this one and must not be taken as the answer to the ferry question.
  add({.id = "q0", .role = "user", .raw = raw_text("Which tram?"), .created_at = 90,
       .sync_state = "provider_confirmed"});
  add({.id = "q", .role = "user", .raw = raw_text("And the ferry?"), .created_at = 100,
       .attempt_id = "bridge_attempt_1_aaaaaa", .sync_state = "provider_pending"});
  add({.id = "r", .role = "assistant", .raw = raw_text("The ferry leaves"), .created_at = 110,
       .attempt_id = "bridge_attempt_1_aaaaaa", .sync_state = "provider_pending"});
  // The question is there, its answer not yet.
  ASSERT_TRUE(run(capture({cap("user", "Which tram?"), cap("assistant", "The 4."), cap("user", "And the ferry?")}))
                  .ok());
  // The local question gives way to its captured copy, while its reply stays, still pending,
  // behind it. Dropping the reply here would lose text that the capture does not have yet.
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:Which tram?:provider_confirmed",
                                                  "assistant:The 4.:provider_confirmed",
                                                  "user:And the ferry?:provider_confirmed",
                                                  "assistant:The ferry leaves:provider_pending"}));
}

TEST_F(ImportCommand, ReplaceCarriesCachedImagesAndArchivedArtifactsOver) {
  // This turn has no node id, so its cached images can reach the captured turn "n1" only through
  // the equal text.
  add({.id = "img", .role = "user", .raw = R"({"imageUrls":["data:b","data:a"],"text":"See this photo"})",
       .created_at = 100, .has_images = 1});
  // The artifact is in the stored row only; the captured turn brings none. It has to be archived
  // before the old rows go and be put back on the new row afterwards.
  add({.id = "art", .role = "assistant", .raw = raw_text("Here is the drawing you asked for", "n2"),
       .created_at = 110, .node_id = "n2", .artifact_type = "svg", .artifact_source = "<svg>house</svg>"});
  ASSERT_TRUE(run(capture({cap("user", "See this photo", "n1"),
                           cap("assistant", "Here is the drawing you asked for", "n2"),
                           with_images(cap("user", "And this one", "n3"), {"data:c"})}))
                  .ok());
  // The capture gave "n1" no images, so both come from the old row. They were stored as b, a and
  // come out as a, b.
  EXPECT_EQ(value("SELECT json_extract(content_raw_json, '$.imageUrls') FROM turns WHERE provider_node_id = 'n1'"),
            R"(["data:a","data:b"])");
  // The flag follows the final list of images, not what the capture held for this turn.
  EXPECT_EQ(value("SELECT has_images FROM turns WHERE provider_node_id = 'n1'"), "1");
  EXPECT_EQ(value("SELECT json_extract(content_raw_json, '$.imageUrls') FROM turns WHERE provider_node_id = 'n3'"),
            R"(["data:c"])");
  EXPECT_EQ(value("SELECT artifact_source FROM turns WHERE provider_node_id = 'n2'"), "<svg>house</svg>");
  EXPECT_EQ(value("SELECT artifact_type FROM turns WHERE provider_node_id = 'n2'"), "svg");
  // Putting the artifact back does not use up the archive row, so a later rebuild can find it
  // again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_archive"), 1);
}

TEST_F(ImportCommand, ReplaceConfirmsTheThreadsSendsButNotOnesNotYetHandedOver) {
  // The five attempts differ in status or thread. The first two were handed to the provider and
  // end confirmed. "not-sent" has not left the machine, "gone" has already failed and "other"
  // belongs to t2, so these three keep their status.
  add_attempt("waiting", "local_final_pending_confirmation", kNow - 500000);
  add_attempt("old-streaming", "streaming", kNow - 500000);
  add_attempt("not-sent", "local_pending", kNow - 500000);
  add_attempt("gone", "failed", kNow - 500000);
  add_attempt("other", "local_final_pending_confirmation", kNow - 500000, "t2");
  // Each attempt gets an error text first, so that the confirmation can be seen to clear it.
  exec("UPDATE send_attempts SET last_error = 'x'");
  ASSERT_TRUE(run(capture({cap("user", "q"), cap("assistant", "a")})).ok());
  // Joining a NULL with || makes the whole string NULL in SQL, so COALESCE stands in for the
  // cleared error. The update time is the import's own clock value.
  EXPECT_EQ(value("SELECT status || '|' || updated_at || '|' || COALESCE(last_error, 'null') FROM send_attempts WHERE id = 'waiting'"),
            "confirmed|" + std::to_string(kNow) + "|null");
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'old-streaming'"), "confirmed");
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'not-sent'"), "local_pending");
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'gone'"), "failed");
  EXPECT_EQ(value("SELECT status FROM send_attempts WHERE id = 'other'"), "local_final_pending_confirmation");
}

// Here the capture is merged into the stored turns instead of replacing them. The store holds
// turns 0 to 4 at 100 to 140, the capture turns 2 to 5, so turns 0 and 1 have to survive although
// the capture lacks them.
TEST_F(ImportCommand, PreserveConfirmsMatchingPendingTurnsAndAppendsNewOnes) {
  const char* roles[] = {"user", "assistant", "user", "assistant"};
  for (int i = 0; i < 4; ++i) {
    // Only s2 is pending; the loop gives it 120, between imported neighbours.
    add({.id = "s" + std::to_string(i), .role = roles[i], .raw = raw_text("turn " + std::to_string(i)),
         .created_at = 100 + 10 * i, .sync_state = i == 2 ? "provider_pending" : "provider_imported"});
  }
  add({.id = "s4", .role = "user", .raw = raw_text("turn 4"), .created_at = 140});
  add_attempt("live-ish", "local_final_pending_confirmation", kNow - 500000);
  // Three turns from the conversation's current part, one of them new.
  ASSERT_TRUE(run(capture({cap("user", "turn 2", "n2"), cap("assistant", "turn 3", "n3"), cap("user", "turn 4", "n4"),
                           cap("assistant", "turn 5", "n5")}, "claude-api")).ok());
  // The matching row is updated in place: it keeps its id, turns from pending to confirmed and
  // takes over the node id that the capture knows.
  EXPECT_EQ(turn_col("s2", "sync_state"), "provider_confirmed");
  EXPECT_EQ(turn_col("s2", "provider_node_id"), "n2");
  // The new turn goes 10 ms after the newest stored one: 140 + 10 = 150.
  EXPECT_EQ(value("SELECT created_at FROM turns WHERE provider_node_id = 'n5'"), "150");
  // Five stored turns plus one new one; the three matched turns add no second copy.
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 6);
  // Unlike a replace, this path leaves the thread's send attempts as they are.
  EXPECT_EQ(value("SELECT status FROM send_attempts"), "local_final_pending_confirmation");
}

// The rebuild's transaction must not outlive a failure: left open, it keeps the write lock on
// the connection, and every later statement of the caller silently joins it.
TEST_F(ImportCommand, AFailedRebuildRollsBackAndReleasesTheLock) {
  add({.id = "mine", .role = "user", .raw = raw_text("my question"), .created_at = 100});
  add({.id = "reply", .role = "assistant", .raw = raw_text("the reply"), .created_at = 110});
  // The refused text is the last captured turn, so the rebuild fails late, with the old turns to
  // be restored and not merely left alone.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON turns WHEN json_extract(NEW.content_raw_json, '$.text') = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto answer = run(capture({cap("user", "my question"), cap("assistant", "new reply"), cap("user", "boom")}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "refused");
  // A failed rebuild reports itself only through the returned error: no event goes out and no
  // audit row is written.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(audits(), 0);
  // SQLite's autocommit flag is nonzero only while no transaction is open on the connection, so it
  // shows directly whether the rollback ended it.
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle())) << "the rebuild's transaction is still open";
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:my question:provider_imported",
                                                  "assistant:the reply:provider_imported"}));
  // Another connection can write at once.
  auto other = open_db_at(dir / "orvanel.sqlite");
  ASSERT_TRUE(other.ok());
  // With no busy timeout a lock still held would fail the next statement at once instead of being
  // waited for.
  sqlite3_busy_timeout(other->handle(), 0);
  EXPECT_TRUE(other->exec("UPDATE threads SET title = 'free' WHERE id = 't1'").ok());
}

TEST_F(ImportCommand, ARebuildThatCannotTakeTheWriteLockChangesNothing) {
  // The stored turn gives the last check something to lose: it must be unchanged after the refused
  // rebuild.
  add({.id = "mine", .role = "user", .raw = raw_text("my question"), .created_at = 100});
  auto other = open_db_at(dir / "orvanel.sqlite");
  ASSERT_TRUE(other.ok());
  // BEGIN IMMEDIATE takes the write lock right away, without any write, so the rebuild meets a
  // busy database.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  // The rebuilding connection must not wait for the lock, or the test would stall until its
  // timeout ran out.
  sqlite3_busy_timeout(db.handle(), 0);
  ImportContext c;
  c.thread_id = "t1";
  c.now = kNow;
  c.received_turns = 1;
  c.source = "json_mapping";
  // The rebuild is called directly, not through run, so the failure can only come from the rebuild
  // itself and not from another step of the import.
  auto rebuilt = rebuild_thread_turns(db, capture({cap("user", "a")}), c, {}, {}, {});
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_NE(rebuilt.error().find("locked"), std::string::npos) << rebuilt.error();
  // A transaction that could not begin must leave nothing open behind it.
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
  ASSERT_TRUE(other->exec("ROLLBACK").ok());
  EXPECT_EQ(turns_of(), std::vector<std::string>{"user:my question:provider_imported"});
}

// Once the rebuild committed, the user's turns are the provider's: a missing audit row must
// not leave the sends unconfirmed and the page without word of what happened.
TEST_F(ImportCommand, AnAuditFailingAfterTheRebuildIsLoggedAndTheImportStillFinishes) {
  add_attempt("waiting", "local_final_pending_confirmation", kNow - 500000);
  // The trigger stays for the whole test and refuses the audit of both imports, the accepted one
  // and the rejected one.
  exec("CREATE TRIGGER no_audit BEFORE INSERT ON sync_audits BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // The result starts as a failure, so a success below can only have been set by run_printing.
  Result<ThreadRecord> answer = fail("");
  std::string printed = run_printing(capture({cap("user", "q"), cap("assistant", "a")}), &answer);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE(printed.find("[provider-import] sync audit not written after rebuild for t1: disk says no\n"),
            std::string::npos)
      << printed;
  // Confirming the sends is part of what must still happen once the turns are committed, whatever
  // becomes of the audit.
  EXPECT_EQ(value("SELECT status FROM send_attempts"), "confirmed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "accepted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 2);

  // On the other outcomes the failed audit is dropped and the outcome stands.
  events.clear();
  // The first import left two turns. This capture has one and comes from "dom", and it is
  // rejected. The events were cleared before, so the single event counted here is the rejection's.
  auto rejected = run(capture({cap("user", "q")}, "dom"));
  ASSERT_FALSE(rejected.ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "rejected_cache_shrink_or_partial");
}

TEST_F(ImportCommand, RejectionsChangeNoTurnAndNoSend) {
  add({.id = "u", .role = "user", .raw = raw_text("q", "n1"), .created_at = 100, .sync_state = "provider_pending"});
  add({.id = "a", .role = "assistant", .raw = raw_text("r", "n2"), .created_at = 110});
  add_attempt("waiting", "local_final_pending_confirmation", kNow - 500000);
  // The capture is longer than the store, but neither its node ids nor its texts occur there, so
  // it is rejected for having nothing in common with the thread.
  auto answer = run(capture({cap("user", "x", "x1"), cap("assistant", "y", "x2"), cap("user", "z", "x3")}));
  ASSERT_FALSE(answer.ok());
  // Even the pending turn keeps its state: a rejected capture confirms nothing.
  EXPECT_EQ(turns_of(), (std::vector<std::string>{"user:q:provider_pending", "assistant:r:provider_imported"}));
  EXPECT_EQ(value("SELECT status FROM send_attempts"), "local_final_pending_confirmation");
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE id = 't1'"), "1");
}

// A thread's Updated time is the conversation's own: an import, whatever it decides, never puts
// the time it ran there; the provider's time of the conversation, when the page read one, is.
TEST_F(ImportCommand, AnImportLeavesTheThreadTheConversationsOwnTime) {
  const std::string updated = "SELECT last_updated FROM threads WHERE id = 't1'";
  exec("UPDATE threads SET last_updated = 1600000000000 WHERE id = 't1'");  // as the listing gave it
  // This capture carries no time of the conversation; the variants below are copies that add one.
  auto synced = capture({cap("user", "q", "n1"), cap("assistant", "r", "n2")});
  ASSERT_TRUE(run(synced).ok());
  EXPECT_EQ(value(updated), "1600000000000") << "a replace without the provider's time";
  // The later clock value makes a mistake visible: had the import written its own time, the column
  // would now hold kNow + 1000.
  ASSERT_TRUE(run(synced, kNow + 1000).ok());
  EXPECT_EQ(value(updated), "1600000000000") << "a sync with nothing new";
  // Zero and negative times count as not read and must not replace the stored one.
  for (std::int64_t unread : {std::int64_t{0}, std::int64_t{-5}}) {
    auto told = synced;
    told.updated_at = unread;
    ASSERT_TRUE(run(told).ok());
    EXPECT_EQ(value(updated), "1600000000000") << unread;
  }
  // The added third turn makes this a capture with news, and its positive time is taken over.
  auto newer = capture({cap("user", "q", "n1"), cap("assistant", "r", "n2"), cap("user", "more", "n3")});
  newer.updated_at = 1650000000000;
  ASSERT_TRUE(run(newer).ok());
  EXPECT_EQ(value(updated), "1650000000000");
  // A conversation imported for the first time takes its own time, else the import's.
  auto fresh = capture({cap("user", "hello", "m1")});
  // No thread has this remote id yet, so the import creates one, and there is no earlier time to
  // keep.
  fresh.remote_thread_id = "conv-2";
  fresh.updated_at = 1610000000000;
  ASSERT_TRUE(run(fresh).ok());
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE remote_thread_id = 'conv-2'"), "1610000000000");
  auto unknown = capture({cap("user", "hi", "k1")});
  // A new thread needs some time to be listed under. Without the provider's, it falls back to the
  // import's clock, kNow.
  unknown.remote_thread_id = "conv-3";
  ASSERT_TRUE(run(unknown).ok());
  EXPECT_EQ(value("SELECT last_updated FROM threads WHERE remote_thread_id = 'conv-3'"), std::to_string(kNow));
}

// The rebuild and the other writers (tail rewrite, append, repair) store one raw JSON form.
TEST_F(ImportCommand, RebuiltRawJsonIsTheFormEveryWriterStores) {
  // The text mixes what JSON writers tend to treat differently: control characters, quotes,
  // backslashes, a slash, and UTF-8 characters of two, three and four bytes. A second way of
  // escaping would show as a difference.
  ProviderImportTurnInput t = cap("assistant",
                                  " \t tab\there \"quoted\" back\\slash \x01\x1f\x7f line\nbreak \xC3\xA9 "
                                  "\xE2\x9C\x93 \xF0\x9F\x98\x80 \xE2\x80\xA8 / end \xC2\xA0\n",
                                  "node \"1\"");
  t.image_urls = std::vector<std::string>{"data:x\"y", "b\\c"};
  // A negative time is passed on into the JSON as it is.
  t.created_at = -5;
  ProviderImportTurnInput plain = cap("user", "no extras");
  ASSERT_TRUE(run(capture({plain, t})).ok());
  // The expected value comes from the shared function and not from a literal, so the test ties the
  // rebuild to that form and does not fix the form itself.
  EXPECT_EQ(value("SELECT content_raw_json FROM turns WHERE role = 'assistant'"),
            imported_turn_raw_json(from("json_mapping", t), "json_mapping"));
  EXPECT_EQ(value("SELECT content_raw_json FROM turns WHERE role = 'user'"),
            imported_turn_raw_json(plain, "json_mapping"));
}

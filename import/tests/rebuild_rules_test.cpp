// The rebuild rules as sequences of imports, each step listing the stored turns after it:
// pictures that stay on their own replies whether or not a capture brings them, every switch
// between two branches of one conversation, and local turns whose words repeat an earlier
// prompt.
#include <gtest/gtest.h>

#include <map>

#include "import/tests/command_fixture.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Captures are run through the import command, and the stored turns, flattened to one string each,
// are compared with expected lists along with the event's reason or message. The picture tests
// import step after step into the same thread, so each step starts from what the one before it
// stored. The branch and local-turn tests clear the turns between cases and seed them again.
// Builders for conversations and branches supply the captures, and in places the expected listing
// too, so the two must keep the same turn order and text format.
struct Rules : ImportCommand {
  // Stored turns in time order as "role:text[:images]:sync_state".
  std::vector<std::string> listing(const std::string& thread_id = "t1") {
    // A picture reply without words gives two colons in a row, as in
    // "assistant::[...]:provider_confirmed". The suffix about has_images makes the comparison fail
    // when the flag disagrees with the stored array. Without an imageUrls array both conditions
    // are NULL, so neither adds anything.
    return turn_rows(
        "role || ':' || COALESCE(json_extract(content_raw_json, '$.text'), '') || "
        "CASE WHEN json_array_length(content_raw_json, '$.imageUrls') > 0 "
        "THEN ':' || json_extract(content_raw_json, '$.imageUrls') ELSE '' END || ':' || sync_state || "
        "CASE WHEN has_images != (json_array_length(content_raw_json, '$.imageUrls') > 0) "
        "THEN ' has_images wrong' ELSE '' END",
        thread_id);
  }
  std::string attempt_status(const std::string& id) {
    return value("SELECT status FROM send_attempts WHERE id = ?1", id);
  }
  // The two placeholders tell a run that sent no event from one whose event had no message.
  std::string last_message() { return events.empty() ? "<no event>" : events.back().message.value_or("<null>"); }
};

// A conversation of two generated pictures and two text exchanges, as the extraction gives
// it: a picture reply has no words, its pictures come from the tool message (or none when the
// page could not fetch them: 404, or a reader that fetches none).
enum class Pictures { fetched, none, absent };

std::vector<ProviderImportTurnInput> picture_conversation(Pictures p, bool grown = false) {
  // `none` sets an empty list while `absent` leaves the optional unset. The import gets two
  // different inputs, and the tests expect the same outcome from both.
  auto picture = [p](const char* node, const char* url) {
    auto t = cap("assistant", "", node);
    if (p == Pictures::fetched) t.image_urls = std::vector<std::string>{url};
    if (p == Pictures::none) t.image_urls = std::vector<std::string>{};
    return t;
  };
  std::vector<ProviderImportTurnInput> turns = {
      cap("user", "Draw a red fox", "u1"),          picture("p1", "data:image/jpeg;base64,Rk9Y"),
      cap("user", "Where do foxes live?", "u2"),    cap("assistant", "Almost everywhere north of the equator.", "a2"),
      cap("user", "Now draw an owl", "u3"),         picture("p3", "data:image/jpeg;base64,T1dM"),
      cap("user", "Do owls sleep by day?", "u4"),   cap("assistant", "Most of them do.", "a4")};
  // The extra exchange goes at the end, so the first eight turns keep their positions and node
  // ids.
  if (grown) {
    turns.push_back(cap("user", "Thanks!", "u5"));
    turns.push_back(cap("assistant", "You are welcome.", "a5"));
  }
  return turns;
}

// Must match picture_conversation turn by turn. The picture replies are at indexes 1 and 5, which
// the first-import test overwrites by number.
const std::vector<std::string> kPictureListing = {
    "user:Draw a red fox:provider_confirmed",
    "assistant::[\"data:image/jpeg;base64,Rk9Y\"]:provider_confirmed",
    "user:Where do foxes live?:provider_confirmed",
    "assistant:Almost everywhere north of the equator.:provider_confirmed",
    "user:Now draw an owl:provider_confirmed",
    "assistant::[\"data:image/jpeg;base64,T1dM\"]:provider_confirmed",
    "user:Do owls sleep by day?:provider_confirmed",
    "assistant:Most of them do.:provider_confirmed"};

std::vector<std::string> grown_listing() {
  auto out = kPictureListing;
  out.push_back("user:Thanks!:provider_confirmed");
  out.push_back("assistant:You are welcome.:provider_confirmed");
  return out;
}

}  // namespace

TEST_F(Rules, PicturesStayOnTheirOwnRepliesWhateverTheCaptureBrings) {
  // The count is of turns, not pictures: p1 and p3 are the two replies that came without theirs.
  const char* kept = "Refreshed 8 turns from ChatGPT; 2 picture-only turns kept the stored pictures the page could not fetch.";
  struct Step {
    Pictures pictures;
    bool grown;
    std::vector<std::string> stored;
    std::string message;
  };
  // The order matters. The first step stores the pictures that the third and fourth must keep, and
  // the sixth grows the thread while no picture is fetched, so both must stay on p1 and p3 as two
  // turns are added behind them.
  const Step steps[] = {
      {Pictures::fetched, false, kPictureListing, "Refreshed 8 turns from ChatGPT."},
      {Pictures::fetched, false, kPictureListing, "Refreshed 8 turns from ChatGPT."},  // nothing changed
      {Pictures::none, false, kPictureListing, kept},      // downloads failed
      {Pictures::absent, false, kPictureListing, kept},    // a reader that fetches none
      {Pictures::fetched, false, kPictureListing, "Refreshed 8 turns from ChatGPT."},
      {Pictures::none, true, grown_listing(),
       "Refreshed 10 turns from ChatGPT; 2 picture-only turns kept the stored pictures the page could not fetch."},
      {Pictures::fetched, true, grown_listing(), "Refreshed 10 turns from ChatGPT."},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto answer = run(capture(picture_conversation(steps[i].pictures, steps[i].grown)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(listing(), steps[i].stored);
    EXPECT_EQ(last_message(), steps[i].message);
  }
}

// A first import whose downloads all failed stores every picture reply in its place, saying
// what is missing; the sync that fetches them fills them in.
TEST_F(Rules, PictureOnlyRepliesOfAFirstImportKeepTheirPlaceUntilTheirPicturesCome) {
  // Taken from the import's own function, so the test checks where the notice is stored and not
  // how it is worded.
  const std::string missing = picture_not_fetched_text("chatgpt");
  auto without = kPictureListing;
  without[1] = "assistant:" + missing + ":provider_confirmed";
  without[5] = "assistant:" + missing + ":provider_confirmed";
  // No step reports kept pictures, since none were stored before the last one. That step must also
  // take the notice away: its expected listing has the picture and an empty text.
  const struct {
    Pictures pictures;
    std::vector<std::string> stored;
  } steps[] = {{Pictures::none, without}, {Pictures::absent, without}, {Pictures::fetched, kPictureListing}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto answer = run(capture(picture_conversation(steps[i].pictures)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(listing(), steps[i].stored);
    EXPECT_EQ(last_message(), "Refreshed 8 turns from ChatGPT.");
  }
}

// A reply of three pictures (and one of words and two pictures) whose downloads came only in
// part: the fetched ones are stored, and the stored ones stand in for those that did not come,
// whatever the sync; a sync that fetches all brings them back whole.
TEST_F(Rules, ATurnFetchedInPartKeepsItsStoredPicturesForTheRest) {
  const std::vector<std::string> three = {"data:image/png;base64,QQ==", "data:image/png;base64,Qg==",
                                          "data:image/png;base64,Qw=="};
  const std::vector<std::string> two = {"data:image/png;base64,RA==", "data:image/png;base64,RQ=="};
  // `missing` maps a node id to the number of its pictures that did not come. A null Json leaves
  // the key out altogether, which is how the fully fetched steps are described.
  auto conversation = [&](std::vector<std::string> first, std::vector<std::string> second, Json missing) {
    ImportRequest r = capture({cap("user", "Three lighthouses", "u1"), with_images(cap("assistant", "", "p1"), first),
                               cap("user", "And two foxes, named", "u2"),
                               with_images(cap("assistant", "Rufus and Vixen.", "p2"), second)});
    r.debug_info = Json{{"picturesAsked", 5}, {"picturesNotFetched", 0}};
    if (!missing.is_null()) r.debug_info["picturesNotFetchedByNode"] = missing;
    return r;
  };
  auto stored_pictures = [&](const char* node) {
    // Looked up by node id, so a picture that moved to another reply shows as a difference. The
    // result is compared as text with dump_compact, which works because both sides are JSON
    // without spaces.
    return value("SELECT json_extract(content_raw_json, '$.imageUrls') FROM turns WHERE provider_node_id = ?1", node);
  };
  const std::string all_three = dump_compact(Json(three)), both = dump_compact(Json(two));
  // Fetched pictures come first in capture order, then the stored ones that did not come, in
  // stored order. Numbering p1's pictures 0, 1, 2: fetching 0 and 2 leaves 0, 2, 1; fetching only
  // 1 after that leaves 1, 0, 2. The last step has to restore the plain order 0, 1, 2.
  const struct {
    const char* name;
    ImportRequest request;
    std::string p1, p2;
    std::string message;
  } steps[] = {
      {"all fetched", conversation(three, two, Json()), all_three, both, "Refreshed 4 turns from ChatGPT."},
      {"the first and the last of three, one of two",
       conversation({three[0], three[2]}, {two[1]}, Json{{"p1", 1}, {"p2", 1}}),
       dump_compact(Json({three[0], three[2], three[1]})), dump_compact(Json({two[1], two[0]})),
       "Refreshed 4 turns from ChatGPT; 2 turns the page fetched only in part kept their other stored pictures."},
      {"one of three", conversation({three[1]}, two, Json{{"p1", 2}}),
       dump_compact(Json({three[1], three[0], three[2]})), both,
       "Refreshed 4 turns from ChatGPT; 1 turn the page fetched only in part kept its other stored pictures."},
      {"all fetched again", conversation(three, two, Json()), all_three, both, "Refreshed 4 turns from ChatGPT."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto answer = run(step.request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(stored_pictures("p1"), step.p1);
    EXPECT_EQ(stored_pictures("p2"), step.p2);
    // Filling in pictures must leave the reply's words alone and, as the next check shows, add no
    // turns.
    EXPECT_EQ(value("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE provider_node_id = 'p2'"),
              "Rufus and Vixen.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 4);
    EXPECT_EQ(last_message(), step.message);
  }
}

TEST_F(Rules, APictureHandedToATextReplyBeforeLeavesItWhenTheCaptureBringsIt) {
  // A store an earlier rebuild got wrong: the text reply holds the picture reply's picture.
  add({.id = "s1", .role = "user", .raw = raw_text("Draw a red fox", "u1"), .created_at = 100,
       .sync_state = "provider_confirmed", .node_id = "u1"});
  add({.id = "s2", .role = "assistant", .raw = R"({"imageUrls":["data:image/jpeg;base64,Rk9Y"],"sourceNodeId":"p1","text":""})",
       .created_at = 110, .has_images = 1, .sync_state = "provider_confirmed", .node_id = "p1"});
  add({.id = "s3", .role = "user", .raw = raw_text("Where do foxes live?", "u2"), .created_at = 120,
       .sync_state = "provider_confirmed", .node_id = "u2"});
  add({.id = "s4", .role = "assistant",
       .raw = R"({"imageUrls":["data:image/jpeg;base64,Rk9Y"],"sourceNodeId":"a2","text":"Almost everywhere north of the equator."})",
       .created_at = 130, .has_images = 1, .sync_state = "provider_confirmed", .node_id = "a2"});
  // The text reply a2 arrives with no picture list, just like a reply whose pictures were not
  // fetched. Its stored picture must still go, because the capture brings that same picture on p1.
  auto turns = picture_conversation(Pictures::fetched);
  // Cut to the first two exchanges, the same four nodes the store holds.
  turns.resize(4);
  ASSERT_TRUE(run(capture(turns)).ok());
  EXPECT_EQ(listing(), std::vector<std::string>(kPictureListing.begin(), kPictureListing.begin() + 4));
}

namespace {

// A branched conversation: each node with its parent, role and words (a picture reply has
// none and a picture instead). Leaves: A (the first path, 6 turns), B (third prompt edited,
// 6), C (second reply regenerated, 4), D (second prompt edited, a picture reply, 4), E (first
// reply regenerated, 2).
struct Node {
  // An empty `parent` marks the root, and an empty `text` marks a picture reply; branch_to tests
  // for both.
  const char* id;
  const char* parent;
  const char* role;
  const char* text;
};
// Nodes with the same parent are alternatives: a2 and a2r both answer u2, while u2 and u2d are two
// prompts after a1. A branch is named by its last node, so a new branch also needs its leaf in
// kLeaves.
const Node kTree[] = {
    {"u1", "", "user", "Plan a weekend in Lisbon"},
    {"a1", "u1", "assistant", "Day one: Alfama and the castle."},
    {"a1e", "u1", "assistant", "Start in Belem with the tower."},
    {"u2", "a1", "user", "What about food?"},
    {"a2", "u2", "assistant", "Try the custard tarts."},
    {"a2r", "u2", "assistant", "Grilled sardines by the river."},
    {"u3", "a2", "user", "And in the evening?"},
    {"a3", "u3", "assistant", "Fado in a small tavern."},
    {"u3x", "a2", "user", "And on a rainy evening?"},
    {"a3x", "u3x", "assistant", "The tile museum stays open late."},
    {"u2d", "a1", "user", "Draw the castle"},
    {"a2d", "u2d", "assistant", ""},
};
const char* const kLeaves[] = {"a3", "a3x", "a2r", "a2d", "a1e"};

// Walks the parent links from the leaf to the root and inserts each node at the front, which gives
// time order. From a2r it visits a2r, u2, a1, u1 and returns u1, a1, u2, a2r. A leaf or parent id
// that is not in kTree makes at() throw.
std::vector<ProviderImportTurnInput> branch_to(const std::string& leaf) {
  std::map<std::string, const Node*> by_id;
  for (const Node& n : kTree) by_id[n.id] = &n;
  std::vector<ProviderImportTurnInput> out;
  for (const Node* n = by_id.at(leaf); n; n = *n->parent ? by_id.at(n->parent) : nullptr) {
    auto t = cap(n->role, n->text, n->id);
    // The URL ends in the node's own id, so a picture stored on the wrong reply cannot look right.
    if (!*n->text) t.image_urls = std::vector<std::string>{std::string("data:image/jpeg;base64,") + n->id};
    out.insert(out.begin(), t);
  }
  return out;
}

// Repeats the format of Rules::listing for confirmed turns, so a change to one needs the other.
// For a2d it gives assistant::["data:image/jpeg;base64,a2d"]:provider_confirmed.
std::vector<std::string> branch_listing(const std::string& leaf) {
  std::vector<std::string> out;
  for (const auto& t : branch_to(leaf)) {
    out.push_back(t.role + ":" + t.plain_text +
                  (t.image_urls ? ":[\"" + t.image_urls->front() + "\"]" : std::string()) + ":provider_confirmed");
  }
  return out;
}

}  // namespace

TEST_F(Rules, EverySwitchBetweenTwoLeavesIsAskedAboutOrTakenNeverMixed) {
  // The Claude rounds need a thread of their own with its own remote id; the ChatGPT rounds use
  // t1.
  add_thread("t2", "claude", "conv-c");
  for (const char* service : {"chatgpt", "claude"}) {
    const std::string thread = std::string(service) == "claude" ? "t2" : "t1";
    // Five leaves give 20 ordered pairs, and two services make 40 switches. Both directions are
    // tried because a switch to a shorter branch, such as a3 to a1e with 6 turns against 2, is a
    // different case from the way back.
    for (const char* from_leaf : kLeaves) {
      for (const char* to_leaf : kLeaves) {
        if (std::string(from_leaf) == to_leaf) continue;
        SCOPED_TRACE(std::string(service) + ": " + from_leaf + " -> " + to_leaf);
        // The starting branch is then imported into an empty thread, whatever the previous pair
        // left behind.
        exec("DELETE FROM turns");
        auto import = [&](const std::string& leaf) {
          auto r = std::string(service) == "claude" ? capture(branch_to(leaf), "claude-api", "claude")
                                                    : capture(branch_to(leaf));
          if (std::string(service) == "claude") r.remote_thread_id = "conv-c";
          // Cleared first so that exactly one event belongs to this import. Its reason is the
          // result; the answer itself is dropped, because a refusal is a valid outcome here.
          events.clear();
          (void)run(r);
          EXPECT_EQ(events.size(), 1u);
          return events.empty() ? std::string() : events.back().reason;
        };
        ASSERT_EQ(import(from_leaf), "accepted");
        ASSERT_EQ(listing(thread), branch_listing(from_leaf));

        // Which switches are asked about is left open. Either the import takes the new branch at
        // once, or it refuses and must leave the old branch whole until the approval is given.
        const std::string reason = import(to_leaf);
        if (reason == "rejected_branch_mismatch") {
          EXPECT_EQ(listing(thread), branch_listing(from_leaf));
          // The user approves the switch; the same capture then rebuilds to the new branch.
          approvals.thread_ids.insert(thread);
          EXPECT_EQ(import(to_leaf), "accepted");
        } else {
          EXPECT_EQ(reason, "accepted");
        }
        EXPECT_EQ(listing(thread), branch_listing(to_leaf));
        // The approval must be used up by the import it allowed; one left over would let a later
        // pair through without the question.
        EXPECT_TRUE(approvals.thread_ids.empty());
      }
    }
  }
}

TEST_F(Rules, AReplyRegeneratedBesideItIsFollowedWithoutAsking) {
  // a2 and a2r answer the same prompt, so the branches have four turns each and differ in the last
  // one alone. No approval is given, so "accepted" has to come from the import's own rule.
  ASSERT_TRUE(run(capture(branch_to("a2"))).ok());
  ASSERT_TRUE(run(capture(branch_to("a2r"))).ok());
  EXPECT_EQ(events.back().reason, "accepted");
  EXPECT_EQ(listing(), branch_listing("a2r"));
}

namespace {

// Stored: a confirmed exchange whose prompt is "continue", then `local` turns the provider
// does not show yet.
void continued(ImportDb& t, const std::vector<StoredTurn>& local) {
  // The stored prompt has the same words as the local prompts in the test below, so matching on
  // text alone would confuse them. Times 100 and 110 put this exchange before the local turns at
  // 120 and 130.
  t.add({.id = "s1", .role = "user", .raw = raw_text("continue", "n1"), .created_at = 100,
         .sync_state = "provider_confirmed", .node_id = "n1"});
  t.add({.id = "s2", .role = "assistant", .raw = raw_text("Chapter one.", "n2"), .created_at = 110,
         .sync_state = "provider_confirmed", .node_id = "n2"});
  for (const auto& l : local) t.add(l);
}

}  // namespace

TEST_F(Rules, LocalTurnsAreMatchedByPositionNeverByWordsSeenSomewhere) {
  // Like the bridged turns below, it has no node id, since the provider has not shown it. Both
  // prompts use the id l1, so they cannot be put in the same row.
  const StoredTurn failed_continue = {.id = "l1", .role = "user", .raw = raw_text("continue"), .created_at = 120,
                                      .attempt_id = "attempt_failed", .sync_state = "provider_abandoned"};
  // The attempt id ties the prompt and its reply to the send_attempts row added in the loop, whose
  // status shows whether the import counted the send as confirmed.
  const StoredTurn bridged_continue = {.id = "l1", .role = "user", .raw = raw_text("continue"), .created_at = 120,
                                       .attempt_id = "bridge_attempt_5_eeeeee", .sync_state = "provider_pending"};
  const StoredTurn bridged_reply = {.id = "l2", .role = "assistant", .raw = raw_text("Chapter two."),
                                    .created_at = 130, .attempt_id = "bridge_attempt_5_eeeeee",
                                    .sync_state = "provider_pending"};
  struct Row {
    const char* name;
    std::vector<StoredTurn> local;
    std::vector<ProviderImportTurnInput> captured;
    std::vector<std::string> stored;
    // A nullptr skips the status check, for the case without bridged turns.
    const char* attempt;  // the bridged send's status after
  };
  const std::vector<std::string> head = {"user:continue:provider_confirmed", "assistant:Chapter one.:provider_confirmed"};
  auto with = [&](std::vector<std::string> tail) {
    auto out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // In the first case the captured "continue" is n1, already stored as s1, so the failed send
  // stays and moves behind the new exchange. In the second, four stored and four captured turns
  // give six, because "Summarize" stands where the bridged prompt would be. In the third, n7 has
  // the bridged prompt's words right after the shared exchange, so n7 and n8 replace both local
  // turns although the reply's text differs, and the attempt becomes confirmed.
  const Row rows[] = {
      {"a failed send survives the grown conversation",
       {failed_continue},
       {cap("user", "continue", "n1"), cap("assistant", "Chapter one.", "n2"), cap("user", "Write an epilogue", "n3"),
        cap("assistant", "The end.", "n4")},
       with({"user:Write an epilogue:provider_confirmed", "assistant:The end.:provider_confirmed",
             "user:continue:provider_abandoned"}),
       nullptr},
      {"a bridged exchange survives a same-length capture that lacks it",
       {bridged_continue, bridged_reply},
       {cap("user", "continue", "n1"), cap("assistant", "Chapter one.", "n2"), cap("user", "Summarize", "n5"),
        cap("assistant", "A summary.", "n6")},
       with({"user:Summarize:provider_confirmed", "assistant:A summary.:provider_confirmed",
             "user:continue:provider_pending", "assistant:Chapter two.:provider_pending"}),
       "local_final_pending_confirmation"},
      {"a capture that holds the bridged exchange replaces it",
       {bridged_continue, bridged_reply},
       {cap("user", "continue", "n1"), cap("assistant", "Chapter one.", "n2"), cap("user", "continue", "n7"),
        cap("assistant", "Chapter two, in full.", "n8")},
       with({"user:continue:provider_confirmed", "assistant:Chapter two, in full.:provider_confirmed"}), "confirmed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows reuse the same turn and attempt ids, so both tables are emptied before the next
    // case is seeded.
    exec("DELETE FROM turns");
    exec("DELETE FROM send_attempts");
    continued(*this, r.local);
    // Added in each case, even where no local turn refers to it, and in the pending state that the
    // second case expects to find unchanged.
    add_attempt("bridge_attempt_5_eeeeee", "local_final_pending_confirmation", 50);
    auto answer = run(capture(r.captured));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(listing(), r.stored);
    if (r.attempt) {
      EXPECT_EQ(attempt_status("bridge_attempt_5_eeeeee"), r.attempt);
    }
  }
}

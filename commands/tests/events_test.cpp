/*
 * Pins the exact JSON text the emit functions hand to the platform and the order in which it
 * arrives. The first two tests put an App over a FakePlatform, emit through the App and read the
 * record back from the same fake. One of them compares names and payload text with a literal list;
 * the other lets two threads emit through one App and checks that the two events of a reply stay
 * adjacent. The last test needs no App, because it calls the payload builder directly.
 */
#include "commands/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake_platform.hpp"

namespace orv {
namespace {

// Keeps the payload as text so that key order, spacing and null members all take part in the
// comparison.
struct Sent {
  std::string event;
  std::string payload;  // as JSON text
};

// Copies the fake's record in emission order and checks the target label of each event on the way.
// It uses EXPECT because a failing ASSERT returns without a value, which does not compile in a
// function that returns a vector.
std::vector<Sent> sent(const FakePlatform& fake) {
  std::vector<Sent> out;
  for (const auto& e : fake.emitted()) {
    EXPECT_EQ(e.label, "workspace-shell") << "events go to the workspace page only";
    out.push_back({e.event, e.payload.dump()});
  }
  return out;
}

TEST(Events, EveryPayloadByteForByte) {
  FakePlatform fake;
  App app(fake);
  // A turn's value form, here given with its keys out of order: they come out sorted.
  Json turn = {{"thread_id", "thread_1"},
               {"role", "assistant"},
               {"id", "att_9"},
               {"has_images", false},
               {"has_artifacts", false},
               {"created_at", 5},
               {"content_rendered_html", "<p>Hi</p>"},
               {"content_raw_json", "{\"text\":\"Hi\"}"},
               {"provider_created_at", nullptr},
               {"artifact_type", nullptr},
               {"artifact_source", nullptr}};

  // A nullopt comes out as a null member, not as a missing key: here that is the message, in the
  // next call the attempt_id.
  emit_provider_bridge_status(app, {"thread_1", "chatgpt", "timing", std::nullopt, "att_9"});
  emit_provider_bridge_status(app, {"thread_1", "claude", "needs_login",
                                    "Claude is opening. Log in if needed, then send again.",
                                    std::nullopt});
  // One call records two events, the turn and then its status, so the 14 calls here fill 15
  // entries in the list below. The streamed event's own attempt_id is null even though the turn
  // inside it has the id att_9.
  emit_provider_bridge_reply(app, std::nullopt, true, "chatgpt", "thread_1", turn,
                             {"thread_1", "chatgpt", "done", std::nullopt, std::nullopt});
  // The dash in the message is three raw UTF-8 bytes, which must come out as they went in and not
  // as an escape sequence.
  emit_provider_import_status(app, {"thread_1", "chatgpt", "conv-1", "Title", "deferred",
                                    "Import deferred \xE2\x80\x94 a message is in flight for this thread.",
                                    true, false, 4, 4, "unknown", "deferred_send_in_flight"});
  // The caller gives no thread id, counts or reason; the expected payload has them filled in, with
  // both counts 0 and the thread id built from a hash of service and remote id.
  emit_provider_import_failed(app, "chatgpt", "conv-1", "network down");
  // A count of zero is still reported as done, while the failure below has no count member at all.
  emit_provider_index_done(app, "claude", 0);
  emit_provider_index_failed(app, "claude", "list failed");
  emit_provider_artifacts_updated(app, "thread_2");
  emit_edit_status(app, "thread_3", true, "Edit applied.");
  emit_edit_regenerated(app, "thread_3");
  // An empty workspace id stays an empty string, whereas the absent title turns into null.
  emit_workspace_assignment_done(app, "thread_4", "", false, std::nullopt);
  emit_workspace_assignment_done(app, "thread_4", "g-p-1", true, "Orvanel");
  emit_service_navigation(app, {"claude", "https://claude.ai/new?x=1#y"});
  emit_service_tab_changed(app, {"chatgpt"});

  // Entries stand in call order. The bridge statuses and the deferred import keep a fixed field
  // order beginning with thread_id and service; the other objects have sorted keys, so moving a
  // payload from one ordering to the other fails here.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"provider-bridge-status",
       R"({"thread_id":"thread_1","service":"chatgpt","status":"timing","message":null,"attempt_id":"att_9"})"},
      {"provider-bridge-status",
       R"({"thread_id":"thread_1","service":"claude","status":"needs_login","message":"Claude is opening. Log in if needed, then send again.","attempt_id":null})"},
      {"provider-bridge-turn-streamed",
       R"({"attempt_id":null,"is_final":true,"service":"chatgpt","thread_id":"thread_1","turn":{"artifact_source":null,"artifact_type":null,"content_raw_json":"{\"text\":\"Hi\"}","content_rendered_html":"<p>Hi</p>","created_at":5,"has_artifacts":false,"has_images":false,"id":"att_9","provider_created_at":null,"role":"assistant","thread_id":"thread_1"}})"},
      {"provider-bridge-status",
       R"({"thread_id":"thread_1","service":"chatgpt","status":"done","message":null,"attempt_id":null})"},
      {"provider-import-status",
       "{\"thread_id\":\"thread_1\",\"service\":\"chatgpt\",\"remote_thread_id\":\"conv-1\","
       "\"title\":\"Title\",\"status\":\"deferred\",\"message\":\"Import deferred \xE2\x80\x94 a "
       "message is in flight for this thread.\",\"silent\":true,\"accepted\":false,"
       "\"old_turn_count\":4,\"new_turn_count\":4,\"import_source\":\"unknown\","
       "\"reason\":\"deferred_send_in_flight\"}"},
      // sha1("chatgpt:conv-1")
      {"provider-import-status",
       R"({"accepted":false,"import_source":"provider_error","message":"network down","new_turn_count":0,"old_turn_count":0,"reason":"provider_import_failed","remote_thread_id":"conv-1","service":"chatgpt","silent":false,"status":"failed","thread_id":"thread_9fb65810132507b0dacf4dbf74006ad190d8b0a7"})"},
      {"provider-index-status",
       R"({"count":0,"message":"Indexed 0 provider threads.","service":"claude","status":"done"})"},
      {"provider-index-status", R"({"message":"list failed","service":"claude","status":"failed"})"},
      {"provider-artifacts-updated", R"({"thread_id":"thread_2"})"},
      {"edit-status", R"({"message":"Edit applied.","ok":true,"thread_id":"thread_3"})"},
      {"edit-regenerated", R"({"thread_id":"thread_3"})"},
      {"workspace-assignment-done",
       R"({"native_title":null,"success":false,"thread_id":"thread_4","workspace_id":""})"},
      {"workspace-assignment-done",
       R"({"native_title":"Orvanel","success":true,"thread_id":"thread_4","workspace_id":"g-p-1"})"},
      {"service-navigation", R"({"service":"claude","url":"https://claude.ai/new?x=1#y"})"},
      {"service-tab-changed", R"({"service":"chatgpt"})"},
  };
  auto got = sent(fake);
  // Stops on a length mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].event, expected[i].first) << i;
    EXPECT_EQ(got[i].payload, expected[i].second) << i;
  }
}

// Two threads share one App. Watchdog events may fall between two replies, but not between the two
// halves of one reply.
TEST(Events, AReplyIsItsTurnThenItsStatusWithNothingBetweenEvenBesideAnotherThread) {
  FakePlatform fake;
  App app(fake);
  constexpr int kWatchdogEvents = 300;
  constexpr int kReplies = 300;
  std::thread watchdog([&] {
    for (int i = 0; i < kWatchdogEvents; ++i) {
      // The loop counter travels as attempt_id, which lets the check below prove that this
      // thread's events kept their order.
      emit_provider_bridge_status(
          app, {"thread_w", "chatgpt", "stalled_before_accept", std::nullopt, std::to_string(i)});
    }
  });
  for (int i = 0; i < kReplies; ++i) {
    emit_provider_bridge_reply(app, std::to_string(i), false, "claude", "thread_m",
                               Json{{"id", std::to_string(i)}},
                               {"thread_m", "claude", "streaming", "Receiving reply...",
                                std::to_string(i)});
  }
  // The record is read only after the join, when nothing is emitting any longer and the total is
  // final.
  watchdog.join();

  auto events = fake.emitted();
  // With 300 watchdog events and 300 replies of two events each, the total is 900.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kWatchdogEvents + 2 * kReplies));
  int next_watchdog = 0;
  int next_reply = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.payload.value("thread_id", "") == "thread_w") {
      EXPECT_EQ(e.payload["attempt_id"], std::to_string(next_watchdog++)) << "out of order";
      continue;
    }
    // Whatever is not a watchdog event must start a reply here, since the status half is consumed
    // together with its turn further down.
    ASSERT_EQ(e.event, "provider-bridge-turn-streamed") << i;
    // Keeps events[i + 1] in range if the record ends in the middle of a reply.
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(e.payload["attempt_id"], std::to_string(next_reply));
    EXPECT_EQ(events[i + 1].event, "provider-bridge-status") << "split reply at " << i;
    EXPECT_EQ(events[i + 1].payload["attempt_id"], std::to_string(next_reply));
    ++next_reply;
    // Steps over the status just checked; without this the next round would take it for the start
    // of a reply.
    ++i;
  }
  // The walk must have met every event of both threads, so none was lost or counted under the
  // other thread.
  EXPECT_EQ(next_watchdog, kWatchdogEvents);
  EXPECT_EQ(next_reply, kReplies);
}

}  // namespace
}  // namespace orv

// Only a count of exactly 1 takes the singular; 0 is worded like 3.
TEST(IndexDonePayload, SaysThreadForOneAndThreadsOtherwise) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Indexed 0 provider threads."}, {1, "Indexed 1 provider thread."}, {3, "Indexed 3 provider threads."}};
  for (const auto& [count, text] : cases) {
    EXPECT_EQ(orv::index_done_payload("chatgpt", count)["message"], text) << count;
  }
}

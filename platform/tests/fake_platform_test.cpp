/*
 * Drives the fake platform directly and checks the rules other tests lean on: calls, close
 * requests, timers and argument limits. Each test builds its own platform, so nothing carries over
 * between them. Handlers run inside call() and send_window_event(), which is why most results are
 * read straight away; an answer from another thread needs wait_for.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/call_rules.hpp"
#include "platform/fake_platform.hpp"

using namespace orv;

TEST(FakePlatform, CallsAreAnsweredOnceAndDroppedCallsReject) {
  FakePlatform p;
  p.set_call_handler([](PageCall call) {
    if (call.command == "twice") {
      call.reply.resolve(1);
      call.reply.resolve(2);
    } else if (call.command == "later") {
      // The thread keeps its own copy of the reply, so it can answer after the handler has
      // returned.
      std::thread([r = call.reply] { r.reject("late"); }).detach();
    }
    // anything else is dropped
  });
  auto a = p.call("w", "twice");
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, 1);
  auto b = p.call("w", "later");
  ASSERT_TRUE(p.wait_for(b));
  EXPECT_FALSE(b->ok);
  EXPECT_EQ(b->value, "late");
  // Letting the call go unanswered counts as a refusal, and it is there as soon as call() returns.
  auto c = p.call("w", "dropped");
  EXPECT_TRUE(c->answered);
  EXPECT_FALSE(c->ok);
}

TEST(FakePlatform, CallCarriesOriginOfTheWindow) {
  FakePlatform p;
  ASSERT_TRUE(p.create_window({.label = "main", .url = "index.html", .app_page = true}).ok());
  CallOrigin seen;
  p.set_call_handler([&](PageCall call) {
    seen = call.from;
    call.reply.resolve(nullptr);
  });
  p.call("main", "x");
  EXPECT_EQ(seen.window_label, "main");
  EXPECT_TRUE(seen.top_frame);
  EXPECT_EQ(seen.origin, "orvanel://app");
  // The origin keeps scheme, host and port and drops the path.
  p.call("main", "x", Json::object(), false, "http://127.0.0.1:9/frame.html");
  EXPECT_FALSE(seen.top_frame);
  EXPECT_EQ(seen.origin, "http://127.0.0.1:9");
}

TEST(FakePlatform, CloseRequestHonoursPrevent) {
  FakePlatform p;
  ASSERT_TRUE(p.create_window({.label = "a"}).ok());
  ASSERT_TRUE(p.create_window({.label = "b"}).ok());
  EXPECT_FALSE(p.create_window({.label = "a"}).ok());
  p.set_window_event_handler("a", [&](const std::string& l, WindowEvent& e) {
    e.prevent_close = true;
    (void)p.hide_window(l);
  });
  p.send_window_event("a", WindowEventKind::CloseRequested);
  p.send_window_event("b", WindowEventKind::CloseRequested);
  EXPECT_TRUE(p.has_window("a"));
  EXPECT_FALSE(*p.is_visible("a"));
  EXPECT_FALSE(p.has_window("b"));
}

TEST(FakePlatform, TimersFireInOrderOnAdvance) {
  FakePlatform p;
  std::vector<int> fired;
  p.run_after(50, [&] { fired.push_back(2); });
  p.run_after(10, [&] { fired.push_back(1); });
  // The clock stands at 20 here, past 10 but short of 50; the next 30 bring it to exactly 50,
  // which is enough to fire.
  p.advance(20);
  EXPECT_EQ(fired, std::vector<int>{1});
  p.advance(30);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(FakePlatform, ValueCallsGetTheSizeAndNestingChecksButKeepTheirShape) {
  FakePlatform p;
  std::vector<Json> seen;
  p.set_call_handler([&](PageCall call) {
    seen.push_back(call.args);
    call.reply.resolve(nullptr);
  });
  Json deep = Json::array();
  // Starts at one array and wraps it kMaxPageCallDepth times, one level over the limit.
  for (int i = 0; i < kMaxPageCallDepth; ++i) deep = Json::array({deep});
  auto refused = p.call("w", "x", deep);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "page call arguments are nested too deeply");
  // The text alone fills the limit; the key and quotes push it over.
  auto big = p.call("w", "x", Json{{"s", std::string(kMaxPageCallBytes, 'a')}});
  EXPECT_EQ(big->value, "page call too large");
  EXPECT_TRUE(p.call("w", "x", nullptr)->ok);
  EXPECT_TRUE(p.call("w", "x", "text")->ok);
  EXPECT_EQ(seen, (std::vector<Json>{nullptr, "text"}));
}

#pragma once
// What every backend of the platform promises, written once and run against each: the texts
// for missing and duplicate labels, Destroyed after a close, a close the handler keeps, the
// checks on a page call's body, the caller's origin, and exactly one answer per call.
//
// A backend driver B provides:
//   Platform& platform();
//   void open(label);                          // an app page window, loaded
//   Answer call(label, command, args_text);    // a page call with the raw argument text
//   void user_close(label);                    // the user asks to close the window
//   void settle();                             // lets queued work and events run
//   ViewColour background(label);                     // the colour the web view shows unpainted
//   ViewColour window_background(label);              // the colour of the window around it
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/call_rules.hpp"
#include "platform/platform.hpp"
#include "platform/tests/evaluation.hpp"

namespace orv::contract {

struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;  // the value, or the error text
};

template <class B>
class PlatformContract : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.platform().set_call_handler([](PageCall call) {
      const std::string& cmd = call.command;
      if (cmd == "echo") {
        call.reply.resolve(Json{{"args", call.args},
                                {"label", call.from.window_label},
                                {"origin", call.from.origin}});
      } else if (cmd == "twice") {
        call.reply.resolve(1);
        call.reply.resolve(2);
        call.reply.reject("too late");
      } else if (cmd == "throws") {
        throw std::runtime_error("the handler threw");
      } else if (cmd == "thread") {
        std::thread([reply = call.reply] { reply.resolve("from a thread"); }).detach();
      } else if (cmd == "refuse") {
        call.reply.reject("refused here");
      }
      // "drop": never answered by the handler
    });
  }
  void TearDown() override {
    for (const auto& label : backend.platform().window_labels()) {
      backend.platform().set_window_event_handler(label, nullptr);  // its captures are gone
      (void)backend.platform().close_window(label);
    }
    backend.settle();
  }
  B backend;
};

TYPED_TEST_SUITE_P(PlatformContract);

TYPED_TEST_P(PlatformContract, MissingAndDuplicateLabels) {
  Platform& p = this->backend.platform();
  const std::string nope = "nope";
  const std::string want = "no window labelled nope";
  const std::vector<std::string> errors = {
      p.close_window(nope).error(),         p.show_window(nope).error(),
      p.hide_window(nope).error(),          p.focus_window(nope).error(),
      p.is_visible(nope).error(),           p.set_title(nope, "x").error(),
      p.title(nope).error(),                p.outer_position(nope).error(),
      p.set_outer_position(nope, {}).error(), p.outer_size(nope).error(),
      p.inner_size(nope).error(),           p.set_inner_size(nope, {1, 1}).error(),
      p.start_dragging(nope).error(),       p.current_url(nope).error(),
      p.navigate(nope, "http://x/").error(), p.reload(nope).error(),
      p.add_init_script(nope, "1").error(), p.eval_script(nope, "1").error(),
      p.emit(nope, "e", Json::object()).error(),
  };
  for (const auto& e : errors) EXPECT_EQ(e, want);
  auto evaluated = platform_test::evaluate(p, nope, "1", [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) this->backend.settle();
  });
  ASSERT_TRUE(evaluated.has_value());
  EXPECT_EQ(evaluated->error(), want);

  this->backend.open("twin");
  WindowOptions again;
  again.label = "twin";
  again.url = "index.html";
  again.app_page = true;
  EXPECT_EQ(p.create_window(again).error(), "a window labelled twin already exists");
  again.label = "";
  EXPECT_EQ(p.create_window(again).error(), "a window needs a label");
  EXPECT_TRUE(p.has_window("twin"));
}

TYPED_TEST_P(PlatformContract, CloseSendsDestroyedAndAKeptCloseKeepsTheWindow) {
  Platform& p = this->backend.platform();
  this->backend.open("closed");
  this->backend.open("kept");
  this->backend.open("asked");
  std::vector<std::pair<std::string, WindowEventKind>> events;
  auto record = [&](const std::string& label, WindowEvent& ev) {
    if (ev.kind == WindowEventKind::CloseRequested || ev.kind == WindowEventKind::Destroyed)
      events.emplace_back(label, ev.kind);
    if (label == "kept" && ev.kind == WindowEventKind::CloseRequested) {
      ev.prevent_close = true;
      (void)p.hide_window(label);
    }
  };
  for (const char* label : {"closed", "kept", "asked"}) p.set_window_event_handler(label, record);

  ASSERT_TRUE(p.close_window("closed").ok());
  EXPECT_FALSE(p.has_window("closed"));
  this->backend.user_close("kept");
  this->backend.user_close("asked");
  EXPECT_TRUE(p.has_window("kept"));
  EXPECT_EQ(*p.is_visible("kept"), false);
  EXPECT_FALSE(p.has_window("asked"));
  auto count = [&](const std::string& label, WindowEventKind kind) {
    return std::count(events.begin(), events.end(), std::make_pair(label, kind));
  };
  EXPECT_EQ(count("closed", WindowEventKind::Destroyed), 1);
  EXPECT_EQ(count("kept", WindowEventKind::CloseRequested), 1);
  EXPECT_EQ(count("kept", WindowEventKind::Destroyed), 0);
  EXPECT_EQ(count("asked", WindowEventKind::CloseRequested), 1);
  EXPECT_EQ(count("asked", WindowEventKind::Destroyed), 1);
  auto labels = p.window_labels();
  EXPECT_EQ(labels, std::vector<std::string>{"kept"});
  EXPECT_FALSE(p.emit("asked", "e", Json::object()).ok());
}

TYPED_TEST_P(PlatformContract, CallBodiesAreCheckedBeforeAnyHandler) {
  this->backend.open("main");
  struct Case {
    std::string command;
    std::string args;
    const char* error;  // nullptr: the call goes through
  };
  const Case cases[] = {
      {"echo", R"({"a": [1, {"b": "x\u00e9"}]})", nullptr},
      {"echo", std::string(kMaxPageCallDepth + 1, '['), "page call arguments are nested too deeply"},
      {"echo", std::string(kMaxPageCallBytes + 1, ' '), "page call too large"},
      {"echo", "not json", "page call arguments are not valid JSON"},
      {"echo", "[1, 2]", "page call arguments must be a JSON object"},
      {"", "{}", "malformed page call: the command name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 40));
    Answer a = this->backend.call("main", c.command, c.args);
    ASSERT_TRUE(a.answered);
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, Json(c.error));
    } else {
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value["args"], Json::parse(c.args));
    }
  }
  // Nesting up to the limit is fine.
  std::string deep = std::string(kMaxPageCallDepth - 1, '[') + std::string(kMaxPageCallDepth - 1, ']');
  Answer nested = this->backend.call("main", "echo", "{\"d\": " + deep + "}");
  EXPECT_TRUE(nested.ok) << nested.value.dump().substr(0, 200);
}

TYPED_TEST_P(PlatformContract, EveryCallIsAnsweredOnceWithItsCaller) {
  this->backend.open("main");
  Answer echo = this->backend.call("main", "echo", "{}");
  ASSERT_TRUE(echo.ok);
  EXPECT_EQ(echo.value["label"], "main");
  EXPECT_EQ(echo.value["origin"], kAppOrigin);

  const std::pair<const char*, Answer> want[] = {
      {"twice", {true, true, 1}},
      {"refuse", {true, false, "refused here"}},
      {"throws", {true, false, "the handler threw"}},
      {"thread", {true, true, "from a thread"}},
      {"drop", {true, false, "call dropped without an answer"}},
  };
  for (const auto& [command, expected] : want) {
    SCOPED_TRACE(command);
    Answer a = this->backend.call("main", command, "{}");
    EXPECT_EQ(a.answered, expected.answered);
    EXPECT_EQ(a.ok, expected.ok);
    EXPECT_EQ(a.value, expected.value);
  }
  // And the bridge still answers afterwards.
  EXPECT_TRUE(this->backend.call("main", "echo", "{}").ok);
}

// A window whose page never paints in a test: what shows is the colour it starts with.
struct ColourCase {
  const char* label;
  bool app_page;
  std::optional<ViewColour> given;
  ViewColour shown;
};

inline Status create_unpainted_window(Platform& platform, const ColourCase& c) {
  WindowOptions o;
  o.label = c.label;
  o.url = c.app_page ? "index.html" : "about:blank";
  o.app_page = c.app_page;
  o.visible = false;
  o.background = c.given;
  return platform.create_window(o);
}

// Before its page paints, a web view shows the colour it was given; without one an app page
// shows its own dark colour and any other page the toolkit's white.
TYPED_TEST_P(PlatformContract, AWebViewShowsItsColourBeforeItsPagePaints) {
  const ColourCase cases[] = {
      {"app", true, std::nullopt, ViewColour{0x0d, 0x11, 0x10}},
      {"app-given", true, ViewColour{1, 2, 3}, ViewColour{1, 2, 3}},
      {"remote", false, std::nullopt, ViewColour{255, 255, 255}},
      {"remote-given", false, ViewColour{0x21, 0x21, 0x21}, ViewColour{0x21, 0x21, 0x21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(create_unpainted_window(this->backend.platform(), c).ok());
    EXPECT_EQ(this->backend.background(c.label), c.shown);
  }
}

// The window around the web view shows before the view's first frame does: it has the page's
// colour too, whether the page's own or the one given.
TYPED_TEST_P(PlatformContract, TheWindowHasItsPageColourBeforeThePagePaints) {
  const ColourCase cases[] = {
      {"app", true, std::nullopt, ViewColour{0x0d, 0x11, 0x10}},
      {"app-light", true, ViewColour{0xf7, 0xf7, 0xf8}, ViewColour{0xf7, 0xf7, 0xf8}},
      {"remote-given", false, ViewColour{0x21, 0x21, 0x21}, ViewColour{0x21, 0x21, 0x21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(create_unpainted_window(this->backend.platform(), c).ok());
    EXPECT_EQ(this->backend.window_background(c.label), c.shown);
  }
}

REGISTER_TYPED_TEST_SUITE_P(PlatformContract, MissingAndDuplicateLabels,
                            CloseSendsDestroyedAndAKeptCloseKeepsTheWindow,
                            CallBodiesAreCheckedBeforeAnyHandler,
                            EveryCallIsAnsweredOnceWithItsCaller,
                            AWebViewShowsItsColourBeforeItsPagePaints,
                            TheWindowHasItsPageColourBeforeThePagePaints);

}  // namespace orv::contract

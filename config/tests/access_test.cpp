/*
 * Exercises plug-in calls from the fake platform through handle_plugin_call, and checks the access
 * table behind them. The PluginCalls tests send each call through the call helper and compare the
 * reply, then look at what the fake platform recorded, such as drags and opened addresses. The
 * AccessTable tests skip the platform and examine the resolved grants, the inputs that must fail
 * to resolve, and label matching. Expected texts are compared exactly, so rewording an error in
 * the handler means changing it here too.
 */
#include <gtest/gtest.h>

#include "config/access.hpp"
#include "config/plugins.hpp"
#include "platform/fake_platform.hpp"

namespace orv {
namespace {

// Carries a query string, so the successful cases also show that a query does not stop the page
// from counting as the program's own.
const char* kPage = "orvanel://app/index.html?workspace=local-first";

// What the page would see: value holds the result when ok is true, and the error text when it is
// false.
struct Outcome {
  bool answered = false;
  bool ok = false;
  Json value;
};

// Plays one plug-in call of the window's page, as the platform hands it over, through the same
// entry the router uses.
Outcome call(App& app, const std::string& label, const std::string& url,
             const std::string& command, Json args = Json::object(), bool top_frame = true) {
  auto& platform = static_cast<FakePlatform&>(app.platform);
  // Installed anew on each call, before the call is played. The lambda refers to app, so app must
  // live for as long as the handler can be invoked.
  platform.set_call_handler([&app](PageCall c) { handle_plugin_call(app, std::move(c)); });
  auto answer = platform.call(label, command, std::move(args), top_frame, url);
  Outcome out;
  // The wait comes before ok and value are read, because the reply fills them in.
  out.answered = platform.wait_for(answer);
  out.ok = answer->ok;
  out.value = answer->value;
  return out;
}

// Mirrors the refusal text of handle_plugin_call, which also serves for sub-frames, so the text
// alone does not tell which check refused.
std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

class PluginCalls : public ::testing::Test {
 protected:
  // Creates the one window that the drag case acts on. Other labels used in the tests, such as
  // "main", have no window created here and appear just as the caller's label.
  void SetUp() override {
    WindowOptions main;
    main.label = "workspace-shell";
    main.url = "index.html";
    main.app_page = true;
    ASSERT_TRUE(platform.create_window(main).ok());
  }
  // Must stay declared before app, which is constructed from it; members are initialised in
  // declaration order. GoogleTest builds a new fixture for each test, so the recorded drags and
  // addresses start empty.
  FakePlatform platform;
  App app{platform};
};

// Each case pairs a window label and page address with a command, since access depends on all
// three. The lookalike hosts, the http scheme and the extra port show that the origin must match
// as a whole, not by a substring.
TEST_F(PluginCalls, WhoMayCallWhat) {
  struct Case {
    const char* label;
    const char* url;
    const char* command;
    Json args;
    bool ok;
    std::string error;  // when refused
  };
  // Kept in a named string because the case below stores its c_str(), which must stay valid while
  // the loop runs.
  const std::string clipboard = "plugin:clipboard-manager|write_text";
  const Case cases[] = {
      // The main window's own page.
      {"workspace-shell", kPage, "plugin:event|listen", {{"event", "provider-index-status"}}, true, ""},
      {"workspace-shell", kPage, "plugin:event|unlisten", {{"event", "provider-index-status"}, {"eventId", 1}}, true, ""},
      {"workspace-shell", kPage, "plugin:window|start_dragging", Json::object(), true, ""},
      {"workspace-shell", kPage, "plugin:updater|check", Json::object(), true, ""},
      {"workspace-shell", kPage, clipboard.c_str(), {{"text", "x"}}, false, refusal(clipboard)},
      {"workspace-shell", kPage, "plugin:nonsense", Json::object(), false, refusal("plugin:nonsense")},
      // Provider pages: every plug-in command is refused, event subscription included.
      {"chatgpt-service-native", "https://chatgpt.com/c/abc", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"chatgpt-service-native", "https://chatgpt.com/", "plugin:shell|open", {{"path", "https://example.com"}}, false, refusal("plugin:shell|open")},
      {"claude-service-native", "https://claude.ai/chat/1", "plugin:window|start_dragging", Json::object(), false, refusal("plugin:window|start_dragging")},
      {"claude-service-native", "https://claude.ai/chat/1", "plugin:event|emit", {{"event", "x"}}, false, refusal("plugin:event|emit")},
      // A window label nobody granted, even on our own page.
      {"intruder", kPage, "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      // The "main" label gets the default core set on the six remote patterns only.
      {"main", "https://claude.ai/new", "plugin:event|listen", {{"event", "x"}}, true, ""},
      {"main", "https://chat.openai.com/", "plugin:event|listen", {{"event", "x"}}, true, ""},
      {"main", "https://auth.openai.com/login", "plugin:event|listen", {{"event", "x"}}, true, ""},
      {"main", "https://accounts.google.com/o", "plugin:event|listen", {{"event", "x"}}, true, ""},
      {"main", "https://claude.ai/new", "plugin:shell|open", {{"path", "https://example.com"}}, false, refusal("plugin:shell|open")},
      {"main", "https://chatgpt.com/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"main", "https://openai.com/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"main", "https://claude.ai.evil.test/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"main", "https://claude.ai@evil.test/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"main", "https://evil.test\\@claude.ai/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"main", "http://claude.ai/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      {"main", "https://claude.ai:8443/", "plugin:event|listen", {{"event", "x"}}, false, refusal("plugin:event|listen")},
      // Permitted, but nothing implements it.
      {"workspace-shell", kPage, "plugin:window-state|filename", Json::object(), false, "plugin window-state not found"},
      {"workspace-shell", kPage, "plugin:store|get", {{"key", "k"}}, false, "plugin store not found"},
      {"workspace-shell", kPage, "plugin:app|version", Json::object(), false, "plugin app not found"},
      {"workspace-shell", kPage, "plugin:window|title", Json::object(), false, "Command plugin:window|title not found"},
  };
  // All cases share one fixture, so side effects add up across the loop and are checked once after
  // it.
  for (const auto& c : cases) {
    Outcome out = call(app, c.label, c.url, c.command, c.args);
    SCOPED_TRACE(std::string(c.label) + " " + c.url + " " + c.command);
    // Stops the test here, as ok and value mean nothing without a reply.
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.ok, c.ok) << out.value.dump();
    if (!c.ok) {
      // The exact text shows how far the call got. "plugin:window|title" passes the access table
      // but has no body; its plug-in name is "window", which start_dragging registers, so the
      // command is reported missing. "plugin:store|get" has no registered sibling, so the plug-in
      // itself is.
      EXPECT_EQ(out.value, Json(c.error));
    }
  }
  // Of the two drag cases only the main window's is allowed, so a count of 2 would mean that the
  // refused provider call still reached the platform.
  EXPECT_EQ(platform.window("workspace-shell")->drag_requests, 1);
  EXPECT_TRUE(platform.opened_urls.empty());
}

// Differs from the first allowed case in WhoMayCallWhat mainly by top_frame being false, which
// handle_plugin_call rejects before it consults the access table.
TEST_F(PluginCalls, SubFrameCallsAreRefused) {
  Outcome out = call(app, "workspace-shell", kPage, "plugin:event|listen", {{"event", "x"}}, false);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, Json(refusal("plugin:event|listen")));
}

TEST_F(PluginCalls, EventSubscriptionChecksItsArguments) {
  Outcome a = call(app, "workspace-shell", kPage, "plugin:event|listen", {{"event", "a"}});
  Outcome b = call(app, "workspace-shell", kPage, "plugin:event|listen", {{"event", "a"}});
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_TRUE(a.value.is_number_integer());
  // Two subscriptions to the same event still get different ids. The counter is shared by the
  // whole process, so the test compares the ids with each other and not with fixed numbers.
  EXPECT_NE(a.value, b.value);
  // The missing key and the number 3 fail in text_arg; the empty name and the one with a space and
  // "!" fail in valid_event_name.
  for (Json args : {Json::object(), Json{{"event", ""}}, Json{{"event", "bad name!"}},
                    Json{{"event", 3}}}) {
    Outcome bad = call(app, "workspace-shell", kPage, "plugin:event|listen", args);
    EXPECT_FALSE(bad.ok) << args.dump();
  }
}

// An empty error in a refused case means that only the refusal is checked, not its wording.
TEST_F(PluginCalls, LinkOpenerOpensOnlySafeAddresses) {
  struct Case {
    Json args;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {{{"path", "https://example.com/a?b=1"}}, true, ""},
      {{{"path", "http://example.com"}}, true, ""},
      {{{"path", "mailto:someone@example.com"}}, true, ""},
      {{{"path", "tel:12345"}}, false, "refusing to open 'tel' link"},
      {{{"path", "file:///etc/passwd"}}, false, "refusing to open 'file' link"},
      {{{"path", "javascript:alert(1)"}}, false, "refusing to open 'javascript' link"},
      {{{"path", "example.com"}}, false, "relative URL without a base"},
      {{{"path", "https://"}}, false, ""},
      {{{"path", "https://example.com/\nx"}}, false, ""},
      {{{"path", "https://example.com"}, {"with", "firefox"}}, false, ""},
      {Json::object(), false, ""},
  };
  // Collects the allowed addresses in call order; comparing the whole list at the end proves that
  // they were passed on unchanged and that no refused one was opened.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Outcome out = call(app, "workspace-shell", kPage, "plugin:shell|open", c.args);
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(out.ok, c.ok) << out.value.dump();
    if (!c.ok && !c.error.empty()) {
      EXPECT_EQ(out.value, Json(c.error));
    }
    if (c.ok) expected.push_back(c.args["path"]);
  }
  EXPECT_EQ(platform.opened_urls, expected);
}

// A long address once overflowed the stack of a recursive matcher.
TEST_F(PluginCalls, LinkOpenerAnswersVeryLongAddresses) {
  // 23 characters plus 30000 is 30023, below the limit of 65536, so this one must open.
  const std::string long_link = "https://example.com/?q=" + std::string(30000, 'a');
  Outcome out = call(app, "workspace-shell", kPage, "plugin:shell|open", {{"path", long_link}});
  EXPECT_TRUE(out.answered);
  // The dump is cut to 200 characters so that a failure does not print the whole address.
  EXPECT_TRUE(out.ok) << out.value.dump().substr(0, 200);
  EXPECT_EQ(platform.opened_urls, std::vector<std::string>{long_link});

  // 20 characters plus 70000 is 70020, over the limit, so the length check answers before the
  // scheme is read.
  Outcome refused = call(app, "workspace-shell", kPage, "plugin:shell|open",
                         {{"path", "https://example.com/" + std::string(70000, 'b')}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("refusing to open a link longer than 65536 characters"));

  // Within the limit, and the scheme rule lowercases "HTTPS" and lets it pass; opener_accepts then
  // refuses, because it compares prefixes as written.
  Outcome refused_prefix = call(app, "workspace-shell", kPage, "plugin:shell|open",
                                {{"path", "HTTPS://" + std::string(30000, '.')}});
  EXPECT_FALSE(refused_prefix.ok);
  EXPECT_EQ(platform.opened_urls.size(), 1u);
}

TEST(AccessTable, ResolvedKeysAndGrants) {
  const AccessTable& t = access_table();
  // The totals pin the resolved table: 88 shared keys and 29 for the app only make 117. A change
  // to the capabilities or catalogues that adds or drops a key has to update these numbers, and
  // the count in the context test.
  EXPECT_EQ(t.granted.size(), 117u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.app_commands_checked);
  EXPECT_EQ(t.catalogues.size(), 15u);
  std::size_t shared = 0, app_only = 0;
  for (const auto& [key, grants] : t.granted) {
    // Eight grants are one for the app's windows and seven for the provider origins. Any other key
    // must have exactly one grant, and that one must be local.
    if (grants.size() == 8) {
      ++shared;  // app-windows once, provider-origins once per context
    } else {
      EXPECT_EQ(grants.size(), 1u) << key;
      EXPECT_TRUE(grants[0].local) << key;
      ++app_only;
    }
  }
  EXPECT_EQ(shared, 88u);
  EXPECT_EQ(app_only, 29u);
  // Commands that must stay out of reach of remote pages. A single grant means, by the loop above,
  // a local one.
  for (const char* key : {"plugin:shell|open", "plugin:window|start_dragging", "plugin:store|set",
                          "plugin:updater|install", "plugin:window-state|restore_state",
                          "plugin:webview|create_webview_window"}) {
    // An assertion rather than an expectation, because at() throws on a missing key.
    ASSERT_TRUE(t.granted.count(key)) << key;
    EXPECT_EQ(t.granted.at(key).size(), 1u) << key;
  }
  EXPECT_EQ(t.granted.at("plugin:event|listen").size(), 8u);
  EXPECT_FALSE(t.granted.count("plugin:clipboard-manager|write_text"));
}

// Each part starts from a fresh copy of the working capabilities and adds one bad entry, so a
// failure to resolve can only come from that entry.
TEST(AccessTable, BadCapabilitiesFailToResolve) {
  auto bad_permission = app_capabilities();
  bad_permission[0].permissions.push_back("shell:allow-execute");
  auto r1 = resolve_access_table(bad_permission, permission_catalogues());
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "unknown permission shell:allow-execute");

  auto bad_url = app_capabilities();
  bad_url[1].remote_urls.push_back("https://claude.ai/chat/*");
  EXPECT_FALSE(resolve_access_table(bad_url, permission_catalogues()).ok());

  auto bad_label = app_capabilities();
  bad_label[0].windows.push_back("");
  EXPECT_FALSE(resolve_access_table(bad_label, permission_catalogues()).ok());
}

// A pattern must cover the whole label. "*" may stand for nothing, so "provider-*" matches
// "provider-", while "?" needs one character, so "p?" does not match "p".
TEST(AccessTable, LabelGlobs) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  };
  const Case cases[] = {{"workspace-shell", "workspace-shell", true},
                        {"workspace-shell", "workspace-shell2", false},
                        {"provider-*", "provider-a", true},
                        {"provider-*", "provider-", true},
                        {"p?", "pa", true},
                        {"p?", "p", false},
                        {"*-native", "claude-service-native", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(label_pattern_matches(LabelPattern{c.glob}, c.label), c.match)
        << c.glob << " " << c.label;
  }
}

}  // namespace
}  // namespace orv

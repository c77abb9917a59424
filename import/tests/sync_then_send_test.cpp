// Opening a thread syncs it, and the sync reloads or navigates the ChatGPT page; a message sent
// at once must go to the page that load brings, never into the document it replaces (where the
// send would end with that document while its reply may still come).
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/send.hpp"
#include "bridge/tests/bridge_fixture.hpp"
#include "import/import_request.hpp"
#include "platform/fake_platform.hpp"
#include "windows/page_loads.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

struct SyncThenSend : ::testing::Test {
  BridgeDb store;
  FakePlatform platform;
  App app{platform};
  BridgeState bridge;
  WindowsState windows;

  void open(const char* label, const char* url, bool workspace) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.app_page = o.visible = workspace;
    ASSERT_TRUE(platform.create_window(o).ok());
  }

  void SetUp() override {
    app.database_path = store.file;
    open(kWorkspaceLabel, "index.html", true);
    open(kChatgptLabel, "https://chatgpt.com/", false);
    store.thread("t1", "chatgpt", "conv-1");
    windows.page_hooks.pending_bridge_handoff_script = [this](const std::string& url) {
      return take_pending_bridge_handoff(bridge, app.hosts, url);
    };
  }

  std::vector<std::string>& evaluated() { return platform.window(kChatgptLabel)->evaluated; }
  bool evaluated_containing(const std::string& part) {
    return std::any_of(evaluated().begin(), evaluated().end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
};

TEST_F(SyncThenSend, AMessageSentAsItsThreadsSyncLoadsThePageGoesToThePageThatComes) {
  struct Case {
    const char* shown;  // the sync reloads its conversation, or navigates to it
    const char* attempt;
  };
  for (const Case& c : {Case{"https://chatgpt.com/c/conv-1", "bridge_attempt_1_reload"},
                        Case{"https://chatgpt.com/", "bridge_attempt_2_navigate"}}) {
    SCOPED_TRACE(c.shown);
    platform.window(kChatgptLabel)->url = c.shown;
    const std::string attempt = c.attempt;
    ASSERT_TRUE(import_provider_thread(app, windows, "chatgpt", "conv-1", true,
                                       [](App&, DelayedKick) {})
                    .ok());
    evaluated().clear();

    // The web view has not said that the load started yet.
    const SendRequest r{.thread_id = "t1", .service = "chatgpt", .message = "Sent as the thread opens",
                        .attempt_id = attempt, .local_user_turn_id = "turn_u1"};
    ASSERT_TRUE(send_message_via_provider(app, bridge, windows, r, [](const std::string&) {}).ok());
    EXPECT_FALSE(evaluated_containing(attempt)) << "the send went into the document being replaced";
    ASSERT_TRUE(bridge.pending_handoff.has_value());
    EXPECT_EQ(bridge.pending_handoff->attempt_id, attempt);

    chatgpt_page_load_handler(app, windows, PageLoadKind::Started, "https://chatgpt.com/c/conv-1");
    chatgpt_page_load_handler(app, windows, PageLoadKind::Finished, "https://chatgpt.com/c/conv-1");
    EXPECT_TRUE(evaluated_containing("__orvanelPendingBridge"));
    EXPECT_TRUE(evaluated_containing(attempt));
    EXPECT_FALSE(bridge.pending_handoff.has_value());
    EXPECT_FALSE(app.provider_page_loading.chatgpt);
    evaluated().clear();
  }
}

}  // namespace

/*
 * Builds the ChatGPT page script from a send's values and a set of provider hosts, then searches
 * the finished text for the exact literals it must hold. The first test covers escaping and the
 * script's outer shape with the shipped hosts. The second swaps in local hosts with ports and
 * checks what is derived from them.
 */
#include "bridge/chatgpt_bridge_script.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Moves on by one character after a match, so overlapping matches count: "aa" is in "aaa" twice.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ChatgptBridgeScript, ValuesEnterAsOneEscapedPayloadLiteral) {
  auto script = build_chatgpt_bridge_script(
      shipped_provider_hosts(),
      {.thread_id = "thread_1",
       .service = "chatgpt",
       .message = "hi </script><script>x()</script> `${b}`",
       .attempt_id = "bridge_attempt_1_ab",
       .attachment_count = 2,
       .start_new_chat = true});
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(
                R"(const payload = {"threadId":"thread_1","service":"chatgpt","message":"hi \u003c\/script\u003e\u003cscript\u003ex()\u003c\/script\u003e \u0060\u0024{b}\u0060","attemptId":"bridge_attempt_1_ab","attachmentCount":2,"targetRemoteThreadId":null,"startNewChat":true};)"),
            std::string::npos);
  // Searches the whole script, not just the payload, for a closing tag.
  EXPECT_EQ(count(*script, "</script"), 0u);
  for (const char* name : {"__PAYLOAD__", "__CHATGPT_HOSTS__", "__CHATGPT_HOME_URL__"}) {
    EXPECT_EQ(count(*script, name), 0u) << name;
  }
  EXPECT_NE(script->find(R"(const CHATGPT_HOSTS = ["chatgpt.com","chat.openai.com"];)"),
            std::string::npos);
  EXPECT_NE(script->find(R"(const CHATGPT_HOME_URL = "https:\/\/chatgpt.com\/";)"),
            std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(script->rfind("(function () {\n", 0), 0u);
  EXPECT_NE(script->find(R"("rejectionLog":"[Orvanel] provider invoke failed")"), std::string::npos);
  EXPECT_TRUE(script->ends_with("\n})();\n"));
}

TEST(ChatgptBridgeScript, FixtureHostsGiveHostNamesWithoutPortsAndTheirOwnHome) {
  auto hosts = shipped_provider_hosts();
  hosts.chatgpt = {"127.0.0.1:8443", "localhost:9"};
  hosts.schemes = {"http"};
  auto script = build_chatgpt_bridge_script(hosts, {.thread_id = "t",
                                                    .service = "chatgpt",
                                                    .message = "m",
                                                    .attempt_id = "a",
                                                    .target_remote_thread_id = "conv-1"});
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(R"(const CHATGPT_HOSTS = ["127.0.0.1","localhost"];)"), std::string::npos);
  // The home address joins the first scheme and the first host and keeps the port, 8443, which the
  // host list above drops.
  EXPECT_NE(script->find(R"(const CHATGPT_HOME_URL = "http:\/\/127.0.0.1:8443\/";)"),
            std::string::npos);
  EXPECT_NE(script->find(R"("targetRemoteThreadId":"conv-1")"), std::string::npos);
}

}  // namespace
}  // namespace orv

/*
 * Builds the Claude page script from a send's or an edit's values and checks the resulting text by
 * substring. A new chat and an edit go through the same builder and differ only in the payload:
 * one sets startNewChat with null for target and node, the other names both. The host constant
 * comes from the provider hosts, not from the payload.
 */
#include "bridge/claude_bridge_script.hpp"

#include <gtest/gtest.h>

#include "commands/hosts.hpp"

namespace orv {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ClaudeBridgeScript, ValuesEnterAsOneEscapedPayloadLiteral) {
  auto script = build_claude_bridge_script(
      shipped_provider_hosts(),
      {.thread_id = "thread_1",
       .message = "hi </script><script>x()</script> \"q\" 'a' `${b}`",
       .attempt_id = "bridge_attempt_1_ab",
       .start_new_chat = true,
       .attachment_count = 3});
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(
                R"(const payload = {"threadId":"thread_1","message":"hi \u003c\/script\u003e\u003cscript\u003ex()\u003c\/script\u003e \"q\" \u0027a\u0027 \u0060\u0024{b}\u0060","attemptId":"bridge_attempt_1_ab","targetRemoteThreadId":null,"startNewChat":true,"editNodeId":null,"attachmentCount":3};)"),
            std::string::npos);
  EXPECT_EQ(count(*script, "</script"), 0u);
  // A placeholder left in the text would mean the payload was not filled in.
  EXPECT_EQ(count(*script, "__PAYLOAD__"), 0u);
  EXPECT_NE(script->find(R"(const CLAUDE_HOST = "claude.ai";)"), std::string::npos);
  // The calling piece of this script, inside one function.
  EXPECT_EQ(script->rfind("(function () {\n", 0), 0u);
  EXPECT_NE(script->find(R"("rejectionLog":"[Orvanel] claude bridge invoke failed")"),
            std::string::npos);
  EXPECT_NE(script->find(R"("debugTag":"[claude-bridge] ")"), std::string::npos);
  EXPECT_TRUE(script->ends_with("\n})();\n"));
}

TEST(ClaudeBridgeScript, AnEditCarriesItsTargetAndNodeAndTheHostHasNoPort) {
  auto hosts = shipped_provider_hosts();
  hosts.claude = {"127.0.0.1:8443"};
  auto script = build_claude_bridge_script(hosts, {.thread_id = "t",
                                                   .message = "new text",
                                                   .attempt_id = "edit_attempt_5",
                                                   .target_remote_thread_id = "conv-1",
                                                   .edit_node_id = "msg-9"});
  ASSERT_TRUE(script.ok()) << script.error();
  // The request sets neither startNewChat nor attachmentCount, so false and 0 here are their
  // defaults.
  EXPECT_NE(script->find(R"("targetRemoteThreadId":"conv-1","startNewChat":false,"editNodeId":"msg-9","attachmentCount":0})"),
            std::string::npos);
  EXPECT_NE(script->find(R"(const CLAUDE_HOST = "127.0.0.1";)"), std::string::npos);
}

}  // namespace
}  // namespace orv

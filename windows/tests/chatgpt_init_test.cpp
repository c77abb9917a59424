/*
 * Checks that the script built from the provider hosts carries their names and the calling
 * options, with no placeholder left.
 */
#include "windows/chatgpt_init.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(ChatgptInit, TheInitScriptCarriesTheHostNamesAndItsCallingOptions) {
  auto hosts = shipped_provider_hosts();
  auto script = provider_init_script(hosts);
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(R"(const CHATGPT_HOSTS = ["chatgpt.com","chat.openai.com"];)"),
            std::string::npos);
  EXPECT_NE(script->find(R"("rejectionLog":null)"), std::string::npos);
  EXPECT_NE(script->find(R"("debugTag":"[provider-net] ")"), std::string::npos);
  EXPECT_EQ(script->find("__CHATGPT_HOSTS__"), std::string::npos);
  // rfind from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(script->rfind("(function () {\n", 0), 0u);

  hosts.chatgpt = {"127.0.0.1:8443"};
  script = provider_init_script(hosts);
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(R"(const CHATGPT_HOSTS = ["127.0.0.1"];)"), std::string::npos);
}

}  // namespace
}  // namespace orv

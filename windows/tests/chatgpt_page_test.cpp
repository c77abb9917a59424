/*
 * Checks how a conversation id is read from a ChatGPT address, against a table in a JSON file, and
 * what the provider init script contains for the shipped hosts and for a replaced list.
 */
#include "windows/chatgpt_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv {
namespace {

// The same table the page scripts' tests read (chatgpt_init.test.mjs), so both sides keep one
// conversation-id rule.
TEST(ChatgptPage, ConversationIdsFollowTheSharedTable) {
  // The table is found through this variable, so the test fails at once when it is not set.
  const char* source = std::getenv("ORV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/windows/tests/chatgpt_conversation_ids.json");
  std::stringstream text;
  text << in.rdbuf();
  Json cases = Json::parse(text.str());
  // A table cut down to a few rows fails here instead of passing with little checked.
  ASSERT_GT(cases.size(), 5u);
  for (const auto& c : cases) {
    std::string url = c[0].get<std::string>();
    EXPECT_EQ(chatgpt_conversation_id(url), c[1].get<std::string>()) << url;
    // A bare path reads the same.
    auto path = url.find('/', url.find("://") + 3);
    EXPECT_EQ(chatgpt_conversation_id(url.substr(path)), c[1].get<std::string>()) << url;
  }
}

TEST(ChatgptPage, TheInitScriptCarriesTheHostNamesAndItsCallingVariant) {
  auto hosts = shipped_provider_hosts();
  auto script = provider_init_script(hosts);
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(R"(const CHATGPT_HOSTS = ["chatgpt.com","chat.openai.com"];)"),
            std::string::npos);
  EXPECT_NE(script->find(R"("rejectionLog":null)"), std::string::npos);
  EXPECT_NE(script->find(R"("debugTag":"[provider-net] ")"), std::string::npos);
  EXPECT_EQ(script->find("__CHATGPT_HOSTS__"), std::string::npos);
  EXPECT_EQ(script->rfind("(function () {\n", 0), 0u);

  // A replaced list takes the place of both shipped names, and its port is left out.
  hosts.chatgpt = {"127.0.0.1:8443"};
  script = provider_init_script(hosts);
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_NE(script->find(R"(const CHATGPT_HOSTS = ["127.0.0.1"];)"), std::string::npos);
}

}  // namespace
}  // namespace orv

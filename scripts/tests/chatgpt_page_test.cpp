#include "scripts/chatgpt_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv {
namespace {

// The same table the page scripts' tests read (chatgpt_init.test.mjs), so both sides keep one
// conversation-id rule.
TEST(ChatgptPage, ConversationIdsFollowTheSharedTable) {
  const char* source = std::getenv("ORV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/scripts/tests/chatgpt_conversation_ids.json");
  std::stringstream text;
  text << in.rdbuf();
  Json cases = Json::parse(text.str());
  ASSERT_GT(cases.size(), 5u);
  for (const auto& c : cases) {
    std::string url = c[0].get<std::string>();
    EXPECT_EQ(chatgpt_conversation_id(url), c[1].get<std::string>()) << url;
    // A bare path reads the same.
    auto path = url.find('/', url.find("://") + 3);
    EXPECT_EQ(chatgpt_conversation_id(url.substr(path)), c[1].get<std::string>()) << url;
  }
}

}  // namespace
}  // namespace orv

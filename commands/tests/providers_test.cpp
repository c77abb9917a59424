/*
 * Checks how a provider service, its window and its web addresses map onto one another. Window
 * labels lead to services and back, host settings lead to an origin and a home address, and an
 * origin plus a conversation id leads to a page address. The functions take the settings as an
 * argument, so each test builds its own and shares nothing.
 */
#include "commands/providers.hpp"

#include <gtest/gtest.h>

#include "commands/app.hpp"

namespace orv {
namespace {

TEST(Providers, EachProviderWindowAnswersForItsOwnServiceOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {kChatgptLabel, "chatgpt"},
      {kClaudeLabel, "claude"},
      {kWorkspaceLabel, std::nullopt},
      {"stray", std::nullopt},
      {"", std::nullopt},
  };
  // A label that belongs to no provider gives nullopt, and that includes the workspace window and
  // the empty label.
  for (const auto& [label, service] : cases) EXPECT_EQ(service_of_window(label), service) << label;
  // And back: the window of each service is the one that answers for it.
  for (const char* service : {kChatgptService, kClaudeService}) {
    EXPECT_EQ(service_of_window(service_label(service)), service);
  }
  // Service names are matched exactly, including case.
  EXPECT_TRUE(is_provider_service("claude"));
  EXPECT_FALSE(is_provider_service("Claude"));
  EXPECT_FALSE(is_provider_service(""));
}

TEST(Providers, AddressesFollowTheCurrentHostAndTheFirstScheme) {
  const ProviderHosts shipped = shipped_provider_hosts();
  ProviderHosts local = shipped;
  // The first entry is the current host and supplies the origin; the second must not show up in
  // it.
  local.chatgpt = {"127.0.0.1:8443", "chat.openai.com"};
  local.claude = {"127.0.0.1:8444"};
  local.schemes = {"http"};
  ProviderHosts bare;  // no host entries: the start addresses' origins
  // The path is dropped: the origin ends after port 9000, and the home address is that origin plus
  // a slash, not the start address.
  bare.chatgpt_start_url = "http://127.0.0.1:9000/chatgpt/";
  bare.claude_start_url = "https://claude.example/";
  struct Case {
    const ProviderHosts* hosts;
    const char* service;
    const char* origin;
  };
  const Case cases[] = {
      {&shipped, "chatgpt", "https://chatgpt.com"},
      {&shipped, "claude", "https://claude.ai"},
      {&local, "chatgpt", "http://127.0.0.1:8443"},
      {&local, "claude", "http://127.0.0.1:8444"},
      {&bare, "chatgpt", "http://127.0.0.1:9000"},
      {&bare, "claude", "https://claude.example"},
  };
  for (const auto& c : cases) {
    const std::string origin = c.origin;
    EXPECT_EQ(provider_origin(*c.hosts, c.service), origin) << c.service;
    EXPECT_EQ(provider_home_address(*c.hosts, c.service), origin + "/") << c.service;
  }
  // Unlike the origin, this returns the complete host list, older entries included.
  EXPECT_EQ(service_hosts(local, "chatgpt"), local.chatgpt);
  EXPECT_EQ(service_hosts(local, "claude"), local.claude);
}

// Slash, question mark, hash and space are percent-encoded so an id cannot add a segment, query or
// fragment. Dots inside a longer id are kept.
TEST(Providers, AConversationIdIsOnePathSegmentOfItsProvidersPage) {
  const ProviderHosts hosts = shipped_provider_hosts();
  const std::tuple<const char*, const char*, const char*> kept[] = {
      {"chatgpt", "abc-1", "https://chatgpt.com/c/abc-1"},
      {"chatgpt", "../x?y#z", "https://chatgpt.com/c/..%2Fx%3Fy%23z"},
      {"claude", "5f1e-ab", "https://claude.ai/chat/5f1e-ab"},
      {"claude", "a b/c", "https://claude.ai/chat/a%20b%2Fc"},
  };
  for (const auto& [service, id, address] : kept) {
    auto built = conversation_address(hosts, service, id);
    ASSERT_TRUE(built.ok()) << id;
    EXPECT_EQ(*built, address);
  }
  for (const char* service : {"chatgpt", "claude"}) {
    // Refused instead of encoded: an empty id, a parent step, and an escape that stands for a dot.
    for (const char* id : {"", "..", "%2E"}) {
      auto built = conversation_address(hosts, service, id);
      ASSERT_FALSE(built.ok()) << service << " " << id;
      // The message ends with the id as given, so for the empty id it ends after the space.
      EXPECT_EQ(built.error(), std::string("not a conversation id: ") + id);
    }
  }
}

}  // namespace
}  // namespace orv

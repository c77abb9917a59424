#pragma once
// The two providers as the rest of the program names them: their service names, the window
// that shows each, and the addresses of their pages. Every address comes from one rule over the
// provider hosts, so the send, the import and the windows never disagree about where a
// provider lives.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/hosts.hpp"
#include "core/result.hpp"

namespace orv {

inline constexpr const char* kChatgptService = "chatgpt";
inline constexpr const char* kClaudeService = "claude";

// True for exactly "chatgpt" and "claude".
bool is_provider_service(std::string_view service);

// "chatgpt" for the ChatGPT window, "claude" for the Claude window, none for any other window.
// A page cannot forge the window that received its call, so this is who the caller is.
std::optional<std::string> service_of_window(std::string_view window_label);

// The window of the service: "claude" names the Claude window, every other text the ChatGPT one.
std::string service_label(std::string_view service);

// The hosts of the service ("claude": Claude's, else ChatGPT's), current one first.
const std::vector<std::string>& service_hosts(const ProviderHosts& hosts, std::string_view service);

// The sign-in hosts of the service ("claude": Claude's, else ChatGPT's).
const std::vector<std::string>& service_sign_in_hosts(const ProviderHosts& hosts, std::string_view service);

// How messages and titles name the provider: "Claude" for "claude", else "ChatGPT".
const char* provider_name(std::string_view service);

// scheme://host[:port] of the service's current origin ("claude": Claude, else ChatGPT): the
// first page scheme (https when none is listed) and the service's first host. Without a host
// entry, the origin of the window's start address.
std::string provider_origin(const ProviderHosts& hosts, std::string_view service);

// The service's root page: its origin and "/".
std::string provider_home_address(const ProviderHosts& hosts, std::string_view service);

// A conversation's page: "/c/{id}" on ChatGPT, "/chat/{id}" on Claude, the id put in as one
// path segment; an id that cannot be one fails with "not a conversation id: {id}".
Result<std::string> conversation_address(const ProviderHosts& hosts, std::string_view service,
                                         std::string_view id);

// A command about a provider conversation named by one of the program's own "local-"
// placeholders (a thread kept on this computer only) has nothing at the provider to act on:
// fails with "This thread is kept on this computer, not in ChatGPT: there is nothing in ChatGPT
// to sync or change." (Claude alike). Any other id, a blank one included, passes.
Status require_provider_conversation(std::string_view service, std::string_view id);

}  // namespace orv

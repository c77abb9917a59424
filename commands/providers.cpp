/*
 * Translates between service names and window labels, and builds provider page addresses from the
 * configured hosts. provider_home_address and conversation_address both start from
 * provider_origin, so a change of scheme or host reaches both. Many of the helpers ask only
 * whether the service is exactly "claude" and treat any other text as ChatGPT, so a caller that
 * has to turn unknown names away must ask is_provider_service first.
 */
#include "commands/providers.hpp"

#include "commands/app.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/url.hpp"

namespace orv {

namespace {

bool is_claude(std::string_view service) { return service == kClaudeService; }

}  // namespace

bool is_provider_service(std::string_view service) {
  return service == kChatgptService || service == kClaudeService;
}

std::optional<std::string> service_of_window(std::string_view window_label) {
  if (window_label == kChatgptLabel) return std::string(kChatgptService);
  if (window_label == kClaudeLabel) return std::string(kClaudeService);
  return std::nullopt;
}

std::string service_label(std::string_view service) {
  return is_claude(service) ? kClaudeLabel : kChatgptLabel;
}

const std::vector<std::string>& service_hosts(const ProviderHosts& hosts, std::string_view service) {
  return is_claude(service) ? hosts.claude : hosts.chatgpt;
}

const std::vector<std::string>& service_sign_in_hosts(const ProviderHosts& hosts, std::string_view service) {
  return is_claude(service) ? hosts.claude_sign_in : hosts.chatgpt_sign_in;
}

const char* provider_name(std::string_view service) { return is_claude(service) ? "Claude" : "ChatGPT"; }

std::string provider_origin(const ProviderHosts& hosts, std::string_view service) {
  const auto& entries = service_hosts(hosts, service);
  if (entries.empty()) {
    auto start = parse_url(is_claude(service) ? hosts.claude_start_url : hosts.chatgpt_start_url);
    // A start address that does not parse gives an empty origin, and provider_home_address then
    // returns just "/".
    return start ? origin_of(*start) : std::string();
  }
  // Only the first scheme and the first host count, so their order in the lists matters. The host
  // entry is joined as written, so a port has to be part of it already.
  const std::string scheme = hosts.schemes.empty() ? std::string("https") : hosts.schemes.front();
  return scheme + "://" + entries.front();
}

std::string provider_home_address(const ProviderHosts& hosts, std::string_view service) {
  return provider_origin(hosts, service) + "/";
}

Result<std::string> conversation_address(const ProviderHosts& hosts, std::string_view service,
                                         std::string_view id) {
  // The id is checked before any address is put together, and its failure goes back to the caller
  // unchanged.
  auto segment = provider_id_path_segment(id);
  if (!segment) return segment;
  return provider_origin(hosts, service) + (is_claude(service) ? "/chat/" : "/c/") + *segment;
}

Status require_provider_conversation(std::string_view service, std::string_view id) {
  // The blank test comes first, so a blank id passes whatever is_provider_conversation would say
  // of it.
  if (trim_unicode(id).empty() || is_provider_conversation(id)) return ok_status();
  const std::string name = provider_name(service);
  return fail("This thread is kept on this computer, not in " + name + ": there is nothing in " + name +
              " to sync or change.");
}

}  // namespace orv

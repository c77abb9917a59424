#pragma once
// The hosts each provider window's pages are trusted on, in one table. The window rule of the
// dispatcher reads it, and so may any code that asks "is this page on the provider's site".
// A host entry may carry a port ("127.0.0.1:8443"); a page's host belongs to an entry when it
// equals the entry's host or ends with "." and it, never by a mere substring.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct ProviderHosts {
  // The first addresses of the two provider windows.
  std::string chatgpt_start_url;  // the older ChatGPT origin's root
  std::string claude_start_url;
  std::vector<std::string> chatgpt;  // current host first, then the older one
  std::vector<std::string> claude;
  // Each provider's own and third-party sign-in pages: a page of one provider's sign-in host
  // speaks for that provider's window only.
  std::vector<std::string> chatgpt_sign_in;
  std::vector<std::string> claude_sign_in;
  std::vector<std::string> schemes;  // page schemes provider pages may use
};

// The public services' hosts.
ProviderHosts shipped_provider_hosts();

struct OriginParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 literals keep their brackets
  std::string port;    // digits, empty for none or the scheme's default
};

// The origin of an address as the program's URL reader reads it (the default port left out).
// Nothing for an address without a host, with user info, or that does not read.
std::optional<OriginParts> parse_origin(std::string_view origin_or_url);

// True when the host (and port) of the address belong to one of the entries and its scheme is
// one of the schemes.
bool origin_on_hosts(std::string_view origin_or_url, const std::vector<std::string>& hosts,
                     const std::vector<std::string>& schemes);

}  // namespace orv

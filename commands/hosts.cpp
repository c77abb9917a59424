/*
 * Decides whether an address lies on one of a list of hosts, and supplies the built-in host table.
 * origin_on_hosts parses the address, checks its scheme and then tries the entries until one
 * matches in both host and port. Page addresses go through parse_url, while table entries, which
 * carry no scheme, go through split_authority.
 */
#include "commands/hosts.hpp"

#include <algorithm>
#include <cctype>

#include "core/url.hpp"

namespace orv {

ProviderHosts shipped_provider_hosts() {
  ProviderHosts h;
  // Its host is also in the chatgpt list below, so the window's first page counts as being on the
  // provider's hosts.
  h.chatgpt_start_url = "https://chat.openai.com/";
  h.claude_start_url = "https://claude.ai/";
  h.chatgpt = {"chatgpt.com", "chat.openai.com"};
  h.claude = {"claude.ai"};
  h.chatgpt_sign_in = {"accounts.google.com", "appleid.apple.com", "auth.openai.com",
                       "auth0.openai.com",    "login.live.com",    "login.microsoftonline.com"};
  h.claude_sign_in = {"accounts.google.com", "appleid.apple.com"};
  h.schemes = {"https"};
  return h;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty port fails, so an entry that ends in a bare colon is refused as a whole.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host[:port]" with IPv6 literals in brackets.
bool split_authority(std::string_view authority, std::string& host, std::string& port) {
  if (authority.empty()) return false;
  std::string_view h = authority, p;
  // The host keeps its brackets: "[::1]:8443" gives "[::1]" and "8443". A bare "::1" fails in the
  // other branch, where the text after the first colon, ":1", is not all digits.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    h = authority.substr(0, close + 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      if (!all_digits(p)) return false;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    h = authority.substr(0, colon);
    p = authority.substr(colon + 1);
    if (!all_digits(p)) return false;
  }
  if (h.empty()) return false;
  host = lower(h);
  port = std::string(p);
  return true;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

bool host_belongs(const OriginParts& o, std::string_view entry) {
  std::string host, port;
  if (!split_authority(entry, host, port)) return false;
  bool host_ok = o.host == host || (o.host.size() > host.size() + 1 && o.host.ends_with(host) &&
                                    o.host[o.host.size() - host.size() - 1] == '.');
  if (!host_ok) return false;
  // A missing port counts as the page scheme's default on both sides: over https an entry without
  // a port matches a page on 443 but not one on 8443.
  auto effective = [&](const std::string& p) {
    return p.empty() ? std::string(default_port(o.scheme)) : p;
  };
  return effective(o.port) == effective(port);
}

}  // namespace

std::optional<OriginParts> parse_origin(std::string_view s) {
  auto url = parse_url(s);
  if (!url || !url->has_authority || url->host.empty() || url->userinfo) return std::nullopt;
  OriginParts o;
  o.scheme = url->scheme;
  o.host = url->host;
  if (url->port) o.port = std::to_string(*url->port);
  return o;
}

bool origin_on_hosts(std::string_view origin_or_url, const std::vector<std::string>& hosts,
                     const std::vector<std::string>& schemes) {
  auto o = parse_origin(origin_or_url);
  if (!o) return false;
  if (std::find(schemes.begin(), schemes.end(), o->scheme) == schemes.end()) return false;
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& entry) { return host_belongs(*o, entry); });
}

}  // namespace orv

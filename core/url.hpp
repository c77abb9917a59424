#pragma once
// A strict URL reader for links the program hands to other programs. It reads what a browser
// would read (leading and trailing blanks and control characters dropped, tabs and line breaks
// removed, the scheme in lower case) and writes the address back in a canonical, ASCII-only
// form: the checked address, and nothing the checker did not see, is what goes out.
//
// "http" and "https" always have an authority (read as browsers do, with backslashes and missing
// slashes); any other scheme has one when "//" follows its colon ("orvanel://app/"), and
// otherwise keeps what follows the colon as an opaque path ("mailto:", "javascript:").
// Hosts come out in lower-case ASCII: international names in their punycode form, numeric
// hosts as dotted IPv4 addresses. Paths come out with their "." and ".." segments resolved.
// This is the program's one reader of addresses and origins.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv {

struct Url {
  std::string scheme;                   // lower case
  bool has_authority = false;           // "http" and "https"
  std::optional<std::string> userinfo;  // percent-encoded
  std::string host;                     // lower case; an IPv6 address keeps its brackets
  std::optional<int> port;              // none for the scheme's default port
  std::string path;                     // percent-encoded; "/" at least with an authority
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Fails with the reader's text: "relative URL without a base" for a text without a scheme,
// "empty host", "invalid domain character", "invalid international domain name",
// "invalid port number", "invalid IPv4 address" or "invalid IPv6 address"; and "invalid URL"
// should GLib's reader (which the system's opener uses) read the result as another place.
Result<Url> parse_url(std::string_view text);

// scheme://host[:port] of an address with a host, the default port left out; "null" for an
// address without one (about:, data:, mailto:) or one that does not read.
std::string origin_of(const Url& url);
std::string origin_of(std::string_view address);

std::string serialize_url(const Url& url);

// A provider's id (a conversation, a project) as one path segment of an address: everything
// but the unreserved characters percent-encoded, so the id can add no segment, query or
// fragment. An id that is, or decodes in any number of rounds to, "." or ".." would be read as
// a step along the path, not as an id: it fails with "not a conversation id: {id}", as an
// empty id does.
Result<std::string> provider_id_path_segment(std::string_view id);

}  // namespace orv

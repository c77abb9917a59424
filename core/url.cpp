#include "core/url.hpp"

#include <cstdint>
#include <vector>

namespace orv {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

enum class Part { Userinfo, Path, Query };

bool allowed_in(Part part, unsigned char c) {
  if (is_unreserved(c) || is_sub_delim(c) || c == ':') return true;
  if (part == Part::Userinfo) return false;
  if (c == '@' || c == '/') return true;
  return part == Part::Query && c == '?';
}

void append_pct(std::string& out, unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Keeps valid percent escapes, writes every other byte outside the part's set as an escape.
std::string encode(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() &&
        is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.append(text.substr(i, 3));
      i += 2;
    } else if (allowed_in(part, c)) {
      out += static_cast<char>(c);
    } else {
      append_pct(out, c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool valid_ipv4_tail(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i])) && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// RFC 3986 IPv6address: eight groups of up to four hex digits, one "::" standing for one or
// more zero groups, the last two groups optionally written as a dotted IPv4 address.
bool valid_ipv6(std::string_view s) {
  if (s.empty()) return false;
  auto gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  auto count_groups = [](std::string_view part, bool ipv4_allowed, int& groups) {
    groups = 0;
    if (part.empty()) return true;
    std::size_t i = 0;
    while (true) {
      auto colon = part.find(':', i);
      std::string_view group = part.substr(i, colon == std::string_view::npos ? part.size() - i
                                                                               : colon - i);
      bool last = colon == std::string_view::npos;
      if (last && ipv4_allowed && group.find('.') != std::string_view::npos) {
        if (!valid_ipv4_tail(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!is_hex(static_cast<unsigned char>(c))) return false;
      }
      ++groups;
      if (last) return true;
      i = colon + 1;
    }
  };
  int groups = 0;
  if (gap == std::string_view::npos) return count_groups(s, true, groups) && groups == 8;
  int before = 0;
  int after = 0;
  if (!count_groups(s.substr(0, gap), false, before)) return false;
  if (!count_groups(s.substr(gap + 2), true, after)) return false;
  return before + after <= 7;
}

Result<int> parse_port(std::string_view s) {
  std::int64_t value = 0;
  for (char c : s) {
    if (!is_digit(static_cast<unsigned char>(c))) return fail("invalid port number");
    value = value * 10 + (c - '0');
    if (value > 65535) return fail("invalid port number");
  }
  return static_cast<int>(value);
}

Result<std::string> parse_domain(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  if (decoded.empty()) return fail("empty host");
  std::string out;
  bool ascii = true;
  for (char ch : decoded) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
      continue;
    }
    if (forbidden_in_domain(c)) return fail("invalid domain character");
  }
  if (!ascii && !valid_utf8(decoded)) return fail("invalid international domain name");
  for (char ch : decoded) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || is_sub_delim(c)) {
      out += lower(ch);
    } else {
      // Non-ASCII names go out percent-encoded; browsers turn them into their IDNA form.
      append_pct(out, c);
    }
  }
  return out;
}

Status parse_authority(std::string_view authority, Url& url) {
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = encode(authority.substr(0, at), Part::Userinfo);
    host_port = authority.substr(at + 1);
  }
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid IPv6 address");
      port = rest.substr(1);
    }
    std::string_view address = host_port.substr(1, close - 1);
    if (!valid_ipv6(address)) return fail("invalid IPv6 address");
    url.host = "[";
    for (char c : address) url.host += lower(c);
    url.host += "]";
  } else {
    if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    auto domain = parse_domain(host);
    if (!domain) return std::move(domain).take_error();
    url.host = std::move(*domain);
  }
  if (port && !port->empty()) {
    auto number = parse_port(*port);
    if (!number) return std::move(number).take_error();
    int default_port = url.scheme == "https" ? 443 : 80;
    if (*number != default_port) url.port = *number;
  }
  return ok_status();
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  // What a browser ignores: blanks and control characters around the text, and tabs and line
  // breaks anywhere in it ("java\nscript:" is "javascript:").
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string text;
  text.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') text += input[i];
  }

  Url url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(static_cast<unsigned char>(text[0]))) {
    return fail("relative URL without a base");
  }
  while (i < text.size() && text[i] != ':') {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("relative URL without a base");
    }
    url.scheme += lower(text[i]);
    ++i;
  }
  if (i == text.size()) return fail("relative URL without a base");
  std::string_view rest = std::string_view(text).substr(i + 1);

  std::string_view path_and_more = rest;
  if (url.scheme == "http" || url.scheme == "https") {
    url.has_authority = true;
    std::size_t start = 0;
    while (start < rest.size() && (rest[start] == '/' || rest[start] == '\\')) ++start;
    std::size_t stop = rest.find_first_of("/\\?#", start);
    if (stop == std::string_view::npos) stop = rest.size();
    if (auto ok = parse_authority(rest.substr(start, stop - start), url); !ok) {
      return std::move(ok).take_error();
    }
    path_and_more = rest.substr(stop);
  }

  std::size_t query_at = path_and_more.find_first_of("?#");
  std::string path(path_and_more.substr(0, query_at));
  if (url.has_authority) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.empty()) path = "/";
  }
  url.path = encode(path, Part::Path);
  if (query_at != std::string_view::npos) {
    std::string_view tail = path_and_more.substr(query_at);
    std::size_t hash = tail.find('#');
    if (tail.front() == '?') {
      url.query = encode(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos
                                                                        : hash - 1),
                         Part::Query);
    }
    if (hash != std::string_view::npos) url.fragment = encode(tail.substr(hash + 1), Part::Query);
  }
  return url;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.userinfo) out += *url.userinfo + "@";
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace orv

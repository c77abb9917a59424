/*
 * Turns address text into a Url of scheme, userinfo, host, port, path, query and fragment in one
 * normal spelling, and writes it back out. parse_url splits the text, hands the host part to
 * parse_authority, encodes and tidies the rest, then has GLib read the serialized result and
 * refuses the address if the two readings differ. Hosts go through parse_domain, parse_ipv4 or
 * valid_ipv6, so numeric and international hosts are compared in one form. origin_of and
 * serialize_url build text from a filled Url, and provider_id_path_segment makes an identifier fit
 * one path segment. The code keeps no state between calls.
 */
#include "core/url.hpp"

#include <glib.h>

#include <cstdint>
#include <vector>

namespace orv {

namespace {

// The character tests take unsigned char because plain char may be signed: callers cast first, so
// bytes from 0x80 up stay positive and fall outside the ASCII ranges. They don't depend on the
// locale.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a byte that is_hex has accepted; any other byte would fall through to the last line and
// give a meaningless number.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Changes ASCII letters only, so the bytes of a UTF-8 sequence pass through untouched.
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

// The sets of allowed bytes grow from Userinfo to Path to Query. Fragments are encoded with the
// Query set too.
enum class Part { Userinfo, Path, Query };

bool allowed_in(Part part, unsigned char c) {
  if (is_unreserved(c) || is_sub_delim(c) || c == ':') return true;
  // An "@" or "/" inside the userinfo must be escaped, since written plainly it would move the
  // point where the host begins.
  if (part == Part::Userinfo) return false;
  if (c == '@' || c == '/') return true;
  return part == Part::Query && c == '?';
}

// Writes the high four bits and then the low four as upper-case hex: a space (0x20) becomes "%20".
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
    // An escape counts only with both hex digits present. "%41" is copied as it stands, while the
    // "%" of "%zz" or of a trailing "%4" is outside every set and becomes "%25", so encoding the
    // result again changes nothing.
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

// Decodes one layer only: "%2541" gives "%41", not "A". Malformed escapes are kept as written. The
// result may hold any byte, zero included, so callers check it afterwards.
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
    // The sequence length comes from the leading bits of the first byte; a stray continuation byte
    // matches no pattern, gets length 0 and is refused.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses a code point written with more bytes than it needs (C0 AF would be 0x2F, below the
    // 0x80 minimum for two bytes), surrogates, and values past the end of Unicode.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Characters that would end the host or change its meaning once it is written back into an
// address. As "%" is among them, a host that still holds an escape after one decoding is refused.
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

// Strict dotted form for the end of an IPv6 address: exactly four decimal parts of one to three
// digits, each at most 255. The short, hex and octal forms that parse_ipv4 takes are not accepted
// here.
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
    // A fourth digit also ends here, because the loop above stops after three and the next
    // character is then not a dot.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// RFC 3986 IPv6address: eight groups of up to four hex digits, one "::" standing for one or
// more zero groups, the last two groups optionally written as a dotted IPv4 address.
bool valid_ipv6(std::string_view s) {
  if (s.empty()) return false;
  auto gap = s.find("::");
  // Searching from gap + 1 rather than gap + 2 also catches ":::", where the two pairs overlap.
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  // Counts the groups on one side of the "::". An empty side is valid and counts zero, as before
  // the gap in "::1", but an empty group between single colons is refused.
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
        // A dotted IPv4 tail fills 32 bits, the room of two 16-bit groups.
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
  // A dotted tail may stand only at the very end of the address, so the side before the gap does
  // not allow one.
  if (!count_groups(s.substr(0, gap), false, before)) return false;
  if (!count_groups(s.substr(gap + 2), true, after)) return false;
  // The "::" must stand for at least one group, which leaves at most seven written ones: "1::8"
  // has two and the gap covers six.
  return before + after <= 7;
}

// Leading zeros are accepted, so "0080" is 80. The limit is tested after each digit, which keeps a
// long run of digits from overflowing. Empty text would give 0; parse_authority does not pass it.
Result<int> parse_port(std::string_view s) {
  std::int64_t value = 0;
  for (char c : s) {
    if (!is_digit(static_cast<unsigned char>(c))) return fail("invalid port number");
    value = value * 10 + (c - '0');
    if (value > 65535) return fail("invalid port number");
  }
  return static_cast<int>(value);
}

// A number of an IPv4 part as browsers read it: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    int digit = base == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    // Refuses a digit too large for the base: "08" is read as octal, so its 8 makes the whole
    // number invalid.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// A host whose last label is a number is an IPv4 address, or nothing at all.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

// Takes one to four parts and answers the dotted form of four, so every accepted spelling of an
// address compares equal.
Result<std::string> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (parts.size() == 4) return fail("invalid IPv4 address");
    auto n = part.empty() ? std::nullopt : ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint64_t address = 0;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k] > 255) return fail("invalid IPv4 address");
    address = (address << 8) | parts[k];
  }
  std::uint64_t last_limit = 1ull << (8 * (5 - parts.size()));
  if (parts.back() >= last_limit) return fail("invalid IPv4 address");
  address = (address << (8 * (5 - parts.size()))) | parts.back();
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
         "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_domain(std::string_view raw) {
  // Decoding comes before the checks, so an escaped character is judged as the character it stands
  // for: "%2F" in a host is refused like "/".
  std::string decoded = percent_decode(raw);
  if (decoded.empty()) return fail("empty host");
  bool ascii = true;
  for (char ch : decoded) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
      continue;
    }
    if (forbidden_in_domain(c)) return fail("invalid domain character");
  }
  if (!ascii) {
    // International names go out in their ASCII (punycode) form, as a browser sends them.
    if (!valid_utf8(decoded)) return fail("invalid international domain name");
    // The zero byte has been refused above, so c_str() passes the whole name. GLib allocates the
    // answer, which is copied and then freed.
    gchar* converted = g_hostname_to_ascii(decoded.c_str());
    if (!converted) return fail("invalid international domain name");
    decoded = converted;
    g_free(converted);
    if (decoded.empty()) return fail("invalid international domain name");
    // The conversion normalises characters and may turn one beyond ASCII into a plain delimiter,
    // so its result has to pass the same test again.
    for (char ch : decoded) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || forbidden_in_domain(c)) return fail("invalid domain character");
    }
  }
  std::string out;
  out.reserve(decoded.size());
  for (char ch : decoded) out += lower(ch);
  if (ends_in_number(out)) return parse_ipv4(out);
  return out;
}

// A segment with every "%2e" read as ".": a dot segment may be written either way.
std::string dots_decoded(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%' && seg.size() - i >= 3 && seg[i + 1] == '2' &&
        (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      out += '.';
      i += 2;
    } else {
      out += seg[i];
    }
  }
  return out;
}
// The size limits are the longest spellings, "%2e" and "%2e%2e"; longer segments are settled
// without building a decoded copy.
bool single_dot(std::string_view s) { return s.size() <= 3 && dots_decoded(s) == "."; }
bool double_dot(std::string_view s) { return s.size() <= 6 && dots_decoded(s) == ".."; }

// "." and ".." segments (written plainly or percent-encoded) are resolved, as a browser does
// before it sends the address: "/a/../b" is "/b", and nothing climbs above the root.
std::string remove_dot_segments(const std::string& path) {
  // The views point into `path`, which must stay unchanged until the result has been built.
  std::vector<std::string_view> out;
  std::string_view p = path;
  bool absolute = !p.empty() && p.front() == '/';
  if (absolute) p.remove_prefix(1);
  bool trailing = false;
  while (true) {
    std::size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end names a directory, so the slash is kept: "/a/b/.." gives "/a/".
      // An ordinary last segment leaves the flag false.
      trailing = last;
    } else if (single_dot(seg)) {
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    p.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result.append(out[k]);
  }
  if (trailing && !out.empty()) result += '/';
  return result;
}

// The schemes that take browser rules here: a host is required, backslashes count as slashes and
// the number of slashes before the host does not matter.
bool special_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

Status parse_authority(std::string_view authority, Url& url) {
  // Other schemes may leave the host empty ("file:///etc/hosts").
  if (authority.empty() && !special_scheme(url.scheme)) return ok_status();
  std::string_view host_port = authority;
  // The last "@" separates userinfo from host; earlier ones belong to the userinfo and are
  // escaped, so "a@b@host" has userinfo "a%40b" and host "host".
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
      // After the closing bracket only a port may follow: "[::1]:80" is read, "[::1]x" is refused.
      if (rest.front() != ':') return fail("invalid IPv6 address");
      port = rest.substr(1);
    }
    std::string_view address = host_port.substr(1, close - 1);
    if (!valid_ipv6(address)) return fail("invalid IPv6 address");
    url.host = "[";
    for (char c : address) url.host += lower(c);
    url.host += "]";
  } else {
    // Splits at the last colon. Any earlier colon stays in the host, where parse_domain refuses
    // it.
    if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    auto domain = parse_domain(host);
    if (!domain) return std::move(domain).take_error();
    url.host = std::move(*domain);
  }
  // A colon without digits, as in "host:", means the same as no port.
  if (port && !port->empty()) {
    auto number = parse_port(*port);
    if (!number) return std::move(number).take_error();
    int default_port = url.scheme == "https" ? 443 : url.scheme == "http" ? 80 : -1;
    if (*number != default_port) url.port = *number;
  }
  return ok_status();
}

// GLib reads addresses for the system's opener: what goes out must read to it with the same
// scheme and host as it did here, so a checked address cannot mean another place there.
bool glib_reads_alike(const Url& url, const std::string& text) {
  GUri* read = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!read) return false;
  const char* scheme = g_uri_get_scheme(read);
  const char* host = g_uri_get_host(read);
  std::string ours = url.host;
  // GLib answers an IPv6 host without its brackets, so they come off before the comparison.
  if (ours.size() > 2 && ours.front() == '[') ours = ours.substr(1, ours.size() - 2);
  bool alike = scheme && url.scheme == scheme &&
               (url.has_authority ? (host ? ours == host : ours.empty()) : host == nullptr);
  g_uri_unref(read);
  return alike;
}

}  // namespace

// Accepts absolute addresses only. The result is normalised, so it need not match the input byte
// for byte; use serialize_url for the text that was checked.
Result<Url> parse_url(std::string_view input) {
  // What a browser ignores: blanks and control characters around the text, and tabs and line
  // breaks anywhere in it ("java\nscript:" is "javascript:").
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  // The views taken below point into this string, so it must not change once the scheme has been
  // read.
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
  if (!special_scheme(url.scheme) && rest.substr(0, 2) == "//") {
    // Any scheme written with "//" has an authority ("orvanel://app/index.html").
    url.has_authority = true;
    std::size_t stop = rest.find_first_of("/?#", 2);
    if (stop == std::string_view::npos) stop = rest.size();
    if (auto ok = parse_authority(rest.substr(2, stop - 2), url); !ok) {
      return std::move(ok).take_error();
    }
    path_and_more = rest.substr(stop);
  } else if (special_scheme(url.scheme)) {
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
  if (special_scheme(url.scheme)) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.empty()) path = "/";
  }
  url.path = encode(path, Part::Path);
  // Without an authority or a leading slash the path is plain text, as in "mailto:a@b", and its
  // dots are left alone.
  if (url.has_authority || (!url.path.empty() && url.path.front() == '/')) {
    url.path = remove_dot_segments(url.path);
  }
  if (query_at != std::string_view::npos) {
    // The tail starts with "?" or "#". The first "#" ends the query, so "?a#b?c" has query "a" and
    // fragment "b?c".
    std::string_view tail = path_and_more.substr(query_at);
    std::size_t hash = tail.find('#');
    if (tail.front() == '?') {
      url.query = encode(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos
                                                                        : hash - 1),
                         Part::Query);
    }
    if (hash != std::string_view::npos) url.fragment = encode(tail.substr(hash + 1), Part::Query);
  }
  // Done last, on the finished text, because encoding and dot removal can change how the whole
  // address reads.
  if (!glib_reads_alike(url, serialize_url(url))) return fail("invalid URL");
  return url;
}

std::string origin_of(const Url& url) {
  if (!url.has_authority || url.host.empty()) return "null";
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

// An address that cannot be parsed also answers "null", so the caller gets no error to tell the
// two cases apart.
std::string origin_of(std::string_view address) {
  auto url = parse_url(address);
  return url ? origin_of(*url) : "null";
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

// Refuses an id that is empty or reads as a dot segment after any number of decodings:
// "%252e%252e" becomes "%2e%2e" and then "..", which would climb in the path.
Result<std::string> provider_id_path_segment(std::string_view id) {
  // Each round of decoding only shortens the text, so this ends.
  std::string plain(id);
  while (true) {
    if (plain.empty() || plain == "." || plain == "..") {
      return fail("not a conversation id: " + std::string(id));
    }
    std::string next = percent_decode(plain);
    if (next == plain) break;
    plain = std::move(next);
  }
  std::string out;
  // Encodes the id as given, not the decoded copy, which served only for the check. Its own "%"
  // becomes "%25" and "/" becomes "%2F", so one decoding gives back exactly this id and it stays a
  // single segment.
  for (unsigned char c : id) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      append_pct(out, c);
    }
  }
  return out;
}

}  // namespace orv

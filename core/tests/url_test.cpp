#include "core/url.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

struct Case {
  const char* input;
  const char* scheme;  // expected scheme, or nullptr for a failure
  const char* out;     // the serialised address, or the failure text
};

TEST(Url, ReadsAndWritesBackCanonically) {
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https", "https://example.com/a?b=c#d"},
      {"HTTPS://Example.COM", "https", "https://example.com/"},
      {"http://example.com:8080/x", "http", "http://example.com:8080/x"},
      {"http://example.com:80/x", "http", "http://example.com/x"},
      {"https://example.com:443", "https", "https://example.com/"},
      {"https://example.com:/", "https", "https://example.com/"},
      {"  https://example.com/a b\n", "https", "https://example.com/a%20b"},
      {"ht\ttps://exa\nmple.com/", "https", "https://example.com/"},
      {"https://example.com/\"'<>`{}|^", "https", "https://example.com/%22'%3C%3E%60%7B%7D%7C%5E"},
      {"https://example.com/%41%zz%", "https", "https://example.com/%41%25zz%25"},
      {"https://example.com/\xC3\xA9?q=\xE2\x82\xAC#\xF0\x9F\x99\x82", "https",
       "https://example.com/%C3%A9?q=%E2%82%AC#%F0%9F%99%82"},
      {"https://example.com/?a?b#c#d", "https", "https://example.com/?a?b#c%23d"},
      {"https:example.com", "https", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https", "https://example.com/a/b"},
      {"https://user:pa ss@example.com/", "https", "https://user:pa%20ss@example.com/"},
      {"https://a@b@example.com/", "https", "https://a%40b@example.com/"},
      {"https://[2001:DB8::1]:8443/", "https", "https://[2001:db8::1]:8443/"},
      {"https://[::ffff:192.0.2.1]/", "https", "https://[::ffff:192.0.2.1]/"},
      {"https://m\xC3\xBCnchen.de/", "https", "https://xn--mnchen-3ya.de/"},
      {"https://M\xC3\xBCNCHEN.de/", "https", "https://xn--mnchen-3ya.de/"},
      {"https://m%C3%BCnchen.de/", "https", "https://xn--mnchen-3ya.de/"},
      {"https://\xEF\xBC\xA1.com/", "https", "https://a.com/"},
      {"https://example.com/a/../b/./c", "https", "https://example.com/b/c"},
      {"https://example.com/a/b/..", "https", "https://example.com/a/"},
      {"https://example.com/../../etc/passwd", "https", "https://example.com/etc/passwd"},
      {"https://example.com/a/%2e%2E/b/.%2e/c?x=/../#/../", "https", "https://example.com/c?x=/../#/../"},
      {"https://example.com/a/..b/c.", "https", "https://example.com/a/..b/c."},
      {"https:\\\\example.com\\a\\..\\b", "https", "https://example.com/b"},
      {"http://1.2.3.4/", "http", "http://1.2.3.4/"},
      {"http://127.1/", "http", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1./", "http", "http://127.0.0.1/"},
      {"http://4294967295/", "http", "http://255.255.255.255/"},
      {"http://1.2.3.4.example/", "http", "http://1.2.3.4.example/"},
      {"orvanel://app/index.html?x=1", "orvanel", "orvanel://app/index.html?x=1"},
      {"orvanel://APP", "orvanel", "orvanel://app"},
      {"https://EXAMPLE.com%2Eorg/", "https", "https://example.com.org/"},
      {"mailto:someone@example.com", "mailto", "mailto:someone@example.com"},
      {"MAILTO:a@b.com?subject=Hi there&body=x", "mailto", "mailto:a@b.com?subject=Hi%20there&body=x"},
      {"javascript:alert(\"x\")", "javascript", "javascript:alert(%22x%22)"},
      {"java\nscript:alert(1)", "javascript", "javascript:alert(1)"},
      {"file:///etc/passwd", "file", "file:///etc/passwd"},
      {"example.com", nullptr, "relative URL without a base"},
      {"/path/only", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"   ", nullptr, "relative URL without a base"},
      {"1http://x", nullptr, "relative URL without a base"},
      {"ht tp://x", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https:///path", "https", "https://path/"},
      {"https://user@/", nullptr, "empty host"},
      {"https://exa mple.com/", nullptr, "invalid domain character"},
      {"https://exa%20mple.com/", nullptr, "invalid domain character"},
      {"https://a<b/", nullptr, "invalid domain character"},
      {"https://bad\xFF.com/", nullptr, "invalid international domain name"},
      {"https://example.com:99999/", nullptr, "invalid port number"},
      {"https://example.com:8a/", nullptr, "invalid port number"},
      {"https://[::1/", nullptr, "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"https://[::1::2]/", nullptr, "invalid IPv6 address"},
      {"https://[::1]x/", nullptr, "invalid IPv6 address"},
      {"https://[fe80::1%25eth0]/", nullptr, "invalid IPv6 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://256.1.1.1/", nullptr, "invalid IPv4 address"},
      {"http://4294967296/", nullptr, "invalid IPv4 address"},
      {"http://example.09/", nullptr, "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.scheme) {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
      EXPECT_EQ(url->scheme, c.scheme) << c.input;
      EXPECT_EQ(serialize_url(*url), c.out) << c.input;
      // What goes out reads back as itself.
      auto again = parse_url(serialize_url(*url));
      ASSERT_TRUE(again.ok()) << c.input;
      EXPECT_EQ(serialize_url(*again), c.out) << c.input;
    } else {
      ASSERT_FALSE(url.ok()) << c.input << " read as " << serialize_url(*url);
      EXPECT_EQ(url.error(), c.out) << c.input;
    }
  }
}

TEST(Url, OriginsOfAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"orvanel://app/index.html?workspace=local-first", "orvanel://app"},
      {"orvanel://app", "orvanel://app"},
      {"https://ChatGPT.com/c/1", "https://chatgpt.com"},
      {"https://chatgpt.com:443/", "https://chatgpt.com"},
      {"http://127.0.0.1:8443/x", "http://127.0.0.1:8443"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"https://m\xC3\xBCnchen.de/", "https://xn--mnchen-3ya.de"},
      {"https://user@claude.ai/", "https://claude.ai"},
      {"about:blank", "null"},
      {"data:text/html,x", "null"},
      {"mailto:a@b.c", "null"},
      {"file:///etc/hosts", "null"},
      {"not an address", "null"},
      {"http://1.2.3.4.5/", "null"},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(origin_of(std::string_view(address)), origin) << address;
}

TEST(Url, OutputIsPrintableAsciiWithoutBlanks) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  for (const std::string prefix : {"https://example.com/", "mailto:x", "http://h/?"}) {
    auto url = parse_url(prefix + all);
    ASSERT_TRUE(url.ok()) << prefix;
    for (char ch : serialize_url(*url)) {
      unsigned char c = static_cast<unsigned char>(ch);
      EXPECT_TRUE(c > 0x20 && c < 0x7F) << prefix << " let through byte " << int(c);
    }
  }
}

TEST(Url, AProviderIdIsOnePathSegmentAndNeverAStep) {
  const std::pair<const char*, const char*> kept[] = {
      {"abc-1", "abc-1"},
      {"5f1e.ab_~", "5f1e.ab_~"},
      {"../x?y#z", "..%2Fx%3Fy%23z"},
      {"a b/c", "a%20b%2Fc"},
      {"...", "..."},
      {"%zz", "%25zz"},
  };
  for (const auto& [id, segment] : kept) {
    auto s = provider_id_path_segment(id);
    ASSERT_TRUE(s.ok()) << id;
    EXPECT_EQ(*s, segment) << id;
    // Read back in an address, the segment stays where it was put.
    auto url = parse_url(std::string("https://claude.ai/chat/") + *s);
    ASSERT_TRUE(url.ok()) << id;
    EXPECT_EQ(url->path, std::string("/chat/") + *s) << id;
  }
  for (const char* id : {"", ".", "..", "%2E", "%2e", "%2E%2E", ".%2E", "%2e.", "%252E%252e", "%25%32%45"}) {
    auto s = provider_id_path_segment(id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.error(), std::string("not a conversation id: ") + id);
  }
}

}  // namespace
}  // namespace orv

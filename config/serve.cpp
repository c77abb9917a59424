/*
 * Turns a request path into a response built from the embedded file table. Control runs from
 * serve_asset to resolve_asset, which normalises the path with asset_lookup_key and tries
 * candidate names through find_web_file; then the content type is chosen and the bytes are copied
 * into the body. No state is kept here, but the WebFile pointers point into the table passed in,
 * so that table must outlive them.
 */
#include "config/serve.hpp"

#include "config/app_context.hpp"

namespace orv {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape is decoded only when two hex digits follow; otherwise the "%" is copied as it stands,
// so "%2" and "%zz" come out unchanged. "%41" gives 4 * 16 + 1 = 65, which is "A". The result may
// be invalid UTF-8, so the caller passes it through repair_utf8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string repair_utf8(const std::string& s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, C0, C1, or F5
    // and above.
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      if (k == 1) {
        if (b == 0xE0 && c < 0xA0) ok = false;  // overlong
        if (b == 0xED && c > 0x9F) ok = false;  // surrogate
        if (b == 0xF0 && c < 0x90) ok = false;  // overlong
        if (b == 0xF4 && c > 0x8F) ok = false;  // above U+10FFFF
      }
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out.append(kReplacement);
      // For a truncated E2 82 at the end, len is 3: E2 is stepped over here and the loop below
      // drops 82, leaving one replacement.
      ++i;
      // Skip the continuation bytes of the broken sequence so it yields one replacement.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const WebFile* find_web_file(const WebFiles& files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string asset_lookup_key(std::string_view requested) {
  // The platform hands the path without its leading "/"; a path that still has one is taken
  // as it is.
  std::string_view bare = requested.substr(0, requested.find_first_of("?#"));
  // The query is already cut off, before decoding, so an escaped "%3F" stays part of the name.
  // "docs/?x=1" becomes "/docs/" here and "/docs" at the end, while "" becomes "/", then "", then
  // "/index.html".
  std::string full = (!bare.empty() && bare.front() == '/') ? std::string(bare) : "/" + std::string(bare);
  std::string_view path = full;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = repair_utf8(percent_decode(path));
  if (decoded.empty()) return "/index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return "/" + decoded;
}

const WebFile* resolve_asset(const WebFiles& files, std::string_view requested) {
  std::string key = asset_lookup_key(requested);
  // Order decides: "/about" tries "/about", "/about.html" and "/about/index.html" before falling
  // back to the start page, so an unknown path still gets a page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html",
                                       std::string("/index.html")}) {
    if (const WebFile* f = find_web_file(files, candidate)) return f;
  }
  return nullptr;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  std::string_view head = bytes.substr(0, 64);
  std::size_t lead = head.find_first_not_of(" \t\r\n");
  if (lead != std::string_view::npos) {
    // 14 is the length of "<!doctype html", the longer of the two openings compared.
    std::string start(head.substr(lead, 14));
    for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (start.rfind("<!doctype html", 0) == 0 || start.rfind("<html", 0) == 0) return "text/html";
  }
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const WebFiles& files, std::string_view requested) {
  const WebFile* file = resolve_asset(files, requested);
  if (!file) return std::nullopt;
  AssetResponse r;
  r.status = 200;
  // Uses the matched file's path, not the requested one, so a fallback to the start page is typed
  // as HTML.
  r.content_type = asset_content_type(file->path, file->bytes);
  r.body = std::string(file->bytes);
  if (ends_with(file->path, ".html")) {
    r.headers.emplace_back("Content-Security-Policy", html_security_policy());
  }
  return r;
}

AssetHandler make_asset_handler(const WebFiles& files) {
  // The table is captured by value, so the handler holds no reference to the caller's object.
  return [files](const std::string& path) { return serve_asset(files, path); };
}

}  // namespace orv

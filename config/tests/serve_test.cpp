/*
 * Checks how a requested path becomes a served file, first on a small hand-made table and then on
 * the front end built into the program. The table tests pin the lookup alone through
 * resolve_asset, then the status, type and policy header that serve_asset gives with the file, and
 * the empty answer when there is no page to fall back on. The last test walks the embedded table
 * itself and then asks for some of its files through the handler.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/serve.hpp"

namespace orv {
namespace {

// A small table with the shapes the lookup order cares about.
const WebFiles& fixture() {
  // Static, so the pointers the tests hold into the table stay valid after the call. In the names
  // with bytes above ASCII, the "." ends the last \x escape; a letter from a to f there would be
  // read as part of it.
  static const WebFiles files = {
      {"/index.html", "<!DOCTYPE html><title>page</title>"},
      {"/about.html", "<!doctype html><p>about"},
      {"/docs/index.html", "<html><p>docs"},
      {"/src/main.js", "console.log(1)"},
      {"/src/styles.css", "body{}"},
      {"/src/caf\xC3\xA9.js", "cafe"},
      {"/src/\xEF\xBF\xBD.js", "broken"},
      {"/Readme", "plain"},
  };
  return files;
}

TEST(ServeAsset, PathsResolveInLookupOrder) {
  struct Case {
    const char* requested;
    const char* served;
  };
  // A path found nowhere expects the page and not null, because this table has "/index.html".
  // "src/main.js//" shows it: one slash goes, "src/main.js/" is left, and no entry matches that.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"index.html?workspace=local-first", "/index.html"},
      {"src/main.js", "/src/main.js"},
      {"src/main.js?v=20260726-000912", "/src/main.js"},
      {"src/main.js#frag", "/src/main.js"},
      {"src/main.js/", "/src/main.js"},    // one trailing "/" dropped
      {"src/main.js//", "/index.html"},    // only one
      {"about", "/about.html"},            // + ".html"
      {"docs", "/docs/index.html"},        // + "/index.html"
      {"docs/", "/docs/index.html"},
      {"src%2Fmain.js", "/src/main.js"},   // percent-decoded
      {"src/caf%C3%A9.js", "/src/caf\xC3\xA9.js"},
      {"src/%FF.js", "/src/\xEF\xBF\xBD.js"},  // invalid UTF-8 -> U+FFFD
      {"SRC/MAIN.JS", "/index.html"},      // case-sensitive
      {"readme", "/index.html"},
      {"Readme", "/Readme"},
      {"src/unknown.js", "/index.html"},
      {"../../etc/passwd", "/index.html"},
      {"src/%2e%2e/%2e%2e/index.html", "/index.html"},
      {"%zz", "/index.html"},              // a broken escape stays literal
  };
  for (const auto& c : cases) {
    const WebFile* f = resolve_asset(fixture(), c.requested);
    // Stops the test on null, since the next line reads through the pointer.
    ASSERT_NE(f, nullptr) << c.requested;
    EXPECT_EQ(f->path, c.served) << "request: " << c.requested;
  }
}

TEST(ServeAsset, TypesAndPolicyHeader) {
  struct Case {
    const char* requested;
    const char* type;
    bool policy;
  };
  // Type and policy follow the file served, not the path asked for: "no/such/file" ends at the
  // page and so is HTML with the policy, and "about" is HTML though the request has no extension.
  const Case cases[] = {
      {"", "text/html", true},
      {"index.html", "text/html", true},
      {"no/such/file", "text/html", true},
      {"about", "text/html", true},
      {"src/main.js?v=1", "text/javascript", false},
      {"src/styles.css", "text/css", false},
      {"Readme", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(fixture(), c.requested);
    ASSERT_TRUE(r.has_value()) << c.requested;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_type, c.type) << c.requested;
    bool has_policy = false;
    for (const auto& [name, value] : r->headers) {
      if (name == "Content-Security-Policy") {
        has_policy = true;
        EXPECT_EQ(value, kContentSecurityPolicy);
      }
    }
    EXPECT_EQ(has_policy, c.policy) << c.requested;
  }
}

TEST(ServeAsset, ContentDecidesTypeBeforeExtension) {
  EXPECT_EQ(asset_content_type("/x.js", "  <!DOCTYPE html>"), "text/html");
  // The length 12 is the eight bytes of the PNG signature and the four dots after it.
  EXPECT_EQ(asset_content_type("/x.bin", std::string_view("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(asset_content_type("/x.css", "a{}"), "text/css");
}

TEST(ServeAsset, NoPageNoAnswer) {
  WebFiles none = {{"/src/main.js", "x"}};
  // Without "/index.html" in the table an unknown path has nothing to fall back on, while an exact
  // match is still served.
  EXPECT_FALSE(serve_asset(none, "nothing").has_value());
  EXPECT_TRUE(serve_asset(none, "src/main.js").has_value());
}

TEST(ServeAsset, EmbeddedFrontEnd) {
  const WebFiles& files = embedded_web_files();
  for (const char* path : {"/index.html", "/src/main.js", "/src/styles.css", "/src/boot.js",
                           "/src/boot.css", "/src/conversationRenderer.js"}) {
    const WebFile* f = find_web_file(files, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->bytes.empty()) << path;
  }
  // Beside the page, only the front end's scripts and sheets under /src, each served with its
  // type and without a policy header.
  auto ends_with = [](const std::string& s, const char* suffix) {
    std::string tail(suffix);
    // The strict size test keeps the subtraction from wrapping below zero and also refuses a name
    // that is nothing but the suffix.
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const WebFile& f : files) {
    std::string path(f.path);
    if (path == "/index.html") continue;
    bool script = ends_with(path, ".js") || ends_with(path, ".mjs"), sheet = ends_with(path, ".css");
    ASSERT_TRUE(path.rfind("/src/", 0) == 0 && (script || sheet)) << "unexpected file " << path;
    // Requests come without the leading "/", so "/src/main.js" is asked for as "src/main.js".
    auto served = serve_asset(files, path.substr(1));
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->content_type, script ? "text/javascript" : "text/css") << path;
    EXPECT_TRUE(served->headers.empty()) << path;
    EXPECT_EQ(served->body, std::string(f.bytes)) << path;
  }
  EXPECT_NE(find_web_file(files, "/src/core/elements.js"), nullptr);
  EXPECT_NE(find_web_file(files, "/src/styles/base.css"), nullptr);
  // The sanitiser of captured markup, embedded from its npm package.
  EXPECT_NE(find_web_file(files, "/src/vendor/dompurify/dist/purify.es.mjs"), nullptr);

  AssetHandler handler = make_asset_handler(files);
  auto page = handler("");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("id=\"app-shell\""), std::string::npos);
  // The count is asserted first because the next line indexes the list.
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");

  auto script = handler("src/boot.js?v=20260726-000912");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_TRUE(script->headers.empty());
  // Reading through the found pointer relies on the first loop above, which ends the test if
  // "/src/boot.js" is absent.
  EXPECT_EQ(script->body, std::string(find_web_file(files, "/src/boot.js")->bytes));
  EXPECT_EQ(handler("src/boot.css")->content_type, "text/css");
}

}  // namespace
}  // namespace orv

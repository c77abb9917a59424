/*
 * Checks the fixed values that go into the application context, along with the policy texts,
 * plug-in settings, version parsing and icon drawing it relies on. Most expectations are exact
 * literals, so they pin the values and need editing whenever a value is changed on purpose. The
 * context is built twice, once with the embedded front end and once with no files.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/icon.hpp"
#include "config/web_files.hpp"

namespace orv {
namespace {

TEST(AppContext, BuiltFromTheFixedValues) {
  auto ctx = run_context_builder(embedded_web_files());
  // The assertion must come first, since the lines below dereference the result.
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->config.product_name, "Orvanel");
  EXPECT_EQ(ctx->config.version, "1.0.9");
  EXPECT_EQ(ctx->config.identifier, "com.orvanel.app");
  EXPECT_TRUE(ctx->config.declared_windows.empty());
  EXPECT_TRUE(ctx->config.global_page_api);
  EXPECT_EQ(ctx->package.name, "Orvanel");
  EXPECT_EQ(ctx->package.crate_name, "orvanel");
  EXPECT_EQ(ctx->package.version, (SemVer{1, 0, 9}));
  EXPECT_EQ(ctx->default_window_icon.width, 512);
  EXPECT_EQ(ctx->default_window_icon.height, 512);
  // 512 * 512 pixels at 4 bytes each is 1048576.
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 1048576u);
  EXPECT_EQ(ctx->default_window_icon.rgba, render_app_icon(512).rgba);  // build-time copy is current
  EXPECT_EQ(ctx->access.granted.size(), 117u);
  // The context carries the embedded front end as it is (its file list is checked where it is
  // served).
  EXPECT_EQ(ctx->assets.size(), embedded_web_files().size());
  // Table paths begin with "/", and the lookup is an exact comparison.
  EXPECT_NE(find_web_file(ctx->assets, "/src/main.js"), nullptr);
  // Fixes the count before the two elements are indexed; their order matters too.
  ASSERT_EQ(ctx->page_api_scripts.size(), 2u);
  EXPECT_NE(ctx->page_api_scripts[0].find("__ORVANEL__"), std::string::npos);
  EXPECT_NE(ctx->page_api_scripts[1].find("plugin:shell|open"), std::string::npos);
}

TEST(AppContext, SecurityPolicy) {
  auto ctx = build_app_context({});
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->config.security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https:; frame-src 'self' blob: data:; "
            "connect-src 'self' ipc: orvanel://app");
  // Artifact documents run their own inline scripts and reach nothing else.
  EXPECT_EQ(std::string(kArtifactSecurityPolicy),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "img-src data: blob:; font-src data:; media-src data: blob:; sandbox allow-scripts");
  EXPECT_EQ(html_security_policy(), ctx->config.security_policy);
  // An extra source must land inside script-src, straight after 'self', without moving what
  // precedes it. In the policy above the directive starts at offset 20, after "default-src 'self';
  // ".
  EXPECT_EQ(html_security_policy({"'sha256-abc='"}).find("script-src 'self' 'sha256-abc=';"),
            std::string(kContentSecurityPolicy).find("script-src 'self';"));
}

TEST(AppContext, PluginSettings) {
  Json p = plugin_settings();
  // The compact dump is compared as one string, so a null setting differs from an absent one.
  EXPECT_EQ(p.dump(),
            R"({"clipboard-manager":null,"shell":{"open":true},"store":null,)"
            R"("updater":{"active":false,"dialog":true,"endpoints":[],"pubkey":""},)"
            R"("window-state":null})");
}

TEST(AppContext, Versions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Exactly three numeric parts are accepted, and a leading zero as in "01" is refused.
  for (const Case& c : {Case{"1.0.9", true}, Case{"10.20.30", true}, Case{"1.0", false},
                        Case{"1.0.9.1", false}, Case{"01.0.9", false}, Case{"1.a.9", false},
                        Case{"", false}}) {
    EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
  }
}

TEST(AppIcon, DrawnMarkAndPng) {
  RgbaImage icon = render_app_icon(96);
  ASSERT_EQ(icon.rgba.size(), 96u * 96 * 4);
  // Points at a pixel's four bytes, red, green, blue, alpha. For (48, 28) the offset is (28 * 96 +
  // 48) * 4 = 10944.
  auto px = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 96 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);          // outside the rounded corner
  EXPECT_EQ(px(48, 28)[0], 255);      // the white bubble
  EXPECT_GT(px(48, 88)[1], px(48, 88)[0]);  // green below the bubble
  EXPECT_EQ(px(48, 88)[3], 255);

  std::string png = encode_png(icon);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The 8-byte signature and the 4-byte chunk length come first, so the first chunk's type is at
  // 12. The closing chunk has no data, leaving its type and a 4-byte checksum as the last 8 bytes.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

}  // namespace
}  // namespace orv

/*
 * Assembles the program's fixed facts into one AppContext and supplies the pieces around it: the
 * policy text for HTML files, the version reader and the plug-in settings. build_app_context fills
 * the context step by step and returns the first error it meets, so a caller gets a complete
 * context or none.
 */
#include "config/app_context.hpp"

#include "config/icon.hpp"
#include "core/text.hpp"

namespace orv {

std::string html_security_policy(const std::vector<std::string>& extra_script_hashes) {
  if (extra_script_hashes.empty()) return kContentSecurityPolicy;
  std::string policy = kContentSecurityPolicy;
  const std::string directive = "script-src 'self'";
  std::string sources;
  for (const auto& h : extra_script_hashes) sources += " " + h;
  // Each source brings its own leading space, so hashes h1 and h2 give "script-src 'self' h1 h2".
  // The insertion relies on the policy constant containing exactly this directive text.
  policy.insert(policy.find(directive) + directive.size(), sources);
  return policy;
}

Result<SemVer> parse_semver(const std::string& text) {
  auto bad = [&] { return fail(fill("invalid version: {}", {text})); };
  int parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t start = pos;
    long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + (text[pos] - '0');
      // Tested at every digit, so v stays far below the long long limit and an accepted part fits
      // an int.
      if (v > 1000000000) return bad();
      ++pos;
    }
    // Rejects an empty part and a leading zero: "0" passes, "01" does not.
    if (pos == start || (pos - start > 1 && text[start] == '0')) return bad();
    parts[i] = static_cast<int>(v);
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return bad();
      ++pos;
    }
  }
  if (pos != text.size()) return bad();
  return SemVer{parts[0], parts[1], parts[2]};
}

Json plugin_settings() {
  Json plugins = Json::object();
  plugins["clipboard-manager"] = nullptr;
  plugins["shell"] = Json{{"open", true}};
  plugins["store"] = nullptr;
  // Registered, but with no update source and no signing key there is nothing to check.
  plugins["updater"] =
      Json{{"active", false}, {"dialog", true}, {"endpoints", Json::array()}, {"pubkey", ""}};
  plugins["window-state"] = nullptr;
  return plugins;
}

Result<AppContext> build_app_context(const WebFiles& files) {
  AppContext ctx;
  ctx.config.product_name = kProductName;
  ctx.config.version = kAppVersion;
  ctx.config.identifier = kAppIdentifier;
  ctx.config.frontend_dist = "../app-dist";
  ctx.config.bundle_icons = {"icons/icon.icns", "icons/icon.png"};
  ctx.config.security_policy = kContentSecurityPolicy;
  ctx.config.global_page_api = true;
  ctx.config.plugins = plugin_settings();

  auto version = parse_semver(kAppVersion);
  if (!version) return std::move(version).take_error();
  ctx.package = PackageInfo{kProductName, *version, kPackageName};

  // Resolved afresh instead of taken from access_table(), so a failure comes back as an error and
  // not as an empty table.
  auto access = resolve_access_table(app_capabilities(), permission_catalogues());
  if (!access) return std::move(access).take_error();
  ctx.access = std::move(access).value();

  ctx.default_window_icon = embedded_app_icon();
  ctx.assets = files;
  for (const char* name : {"/page_api.js", "/link_opener.js"}) {
    const WebFile* script = find_web_file(embedded_page_scripts(), name);
    if (!script) return fail(fill("page script {} is not embedded", {name}));
    ctx.page_api_scripts.emplace_back(script->bytes);
  }
  return ctx;
}

Result<AppContext> run_context_builder(const WebFiles& files) { return build_app_context(files); }

}  // namespace orv

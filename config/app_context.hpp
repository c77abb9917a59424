#pragma once
// The application context: everything about the program that is fixed when it is built —
// identity, the security policy of its own pages, plug-in settings, window permissions, the
// window icon, the page-API scripts and the embedded front end. Built once at start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "config/web_files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace orv {

inline constexpr const char* kProductName = "Orvanel";
inline constexpr const char* kAppVersion = "1.0.9";
inline constexpr const char* kAppIdentifier = "com.orvanel.app";
inline constexpr const char* kPackageName = "orvanel";

// The policy of the program's own pages. Page calls travel through the page bridge, so the only
// connection source besides the page's origin is that same origin under our scheme.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; frame-src 'self' blob: data:; "
    "connect-src 'self' ipc: orvanel://app";

// The policy of an artifact document (served from its own origin, in a preview window of its
// own): its own inline scripts and styles, pictures and fonts it carries, nothing from the
// network, and an origin of nobody's (sandboxed) for whatever storage it would touch.
inline constexpr const char* kArtifactSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:; sandbox allow-scripts";

// The policy as sent with an HTML file: `script-src` gains the hashes of scripts that the
// platform places inline into pages. Ours are all document-start user scripts, which the page
// policy does not govern, so the list is empty and the header equals the policy.
std::string html_security_policy(const std::vector<std::string>& extra_script_hashes = {});

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH", decimal without leading zeros.
Result<SemVer> parse_semver(const std::string& text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<WindowOptions> declared_windows;  // none: every window is made by code
  std::string security_policy;
  bool global_page_api = true;
  Json plugins = Json::object();  // plug-in name -> its settings
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string crate_name;  // identifier-style name
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // row-major, 8 bits a channel, straight alpha
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  RgbaImage default_window_icon;
  AccessTable access;
  WebFiles assets;
  // Document-start scripts of the workspace page, in order: the page API, the link opener.
  std::vector<std::string> page_api_scripts;
};

// The plug-in settings map of the configuration.
Json plugin_settings();

// Builds the context from the embedded front end. Fails (with the step's text) only when one of
// the fixed values does not parse, which the values here never do.
Result<AppContext> build_app_context(const WebFiles& files);

// Body of the start-up thread that builds the context: build_app_context once, result unchanged.
Result<AppContext> run_context_builder(const WebFiles& files);

}  // namespace orv

#pragma once
// Serving the embedded front end under the app scheme to the main window's web view.
#include <string>
#include <string_view>

#include "config/web_files.hpp"
#include "platform/platform.hpp"

namespace orv {

// The table key a request path resolves to before the lookup: query and fragment dropped, one
// trailing "/" dropped, percent-decoded (invalid UTF-8 becomes U+FFFD), "" -> "/index.html",
// otherwise "/" + the path without one leading "/". `requested` is the path as the platform
// gives it (no leading "/"); one that starts with "/" is taken as it is.
std::string asset_lookup_key(std::string_view requested);

// The file a request gets: the key itself, key + ".html", key + "/index.html", then
// "/index.html". None only when the table has no page at all.
const WebFile* resolve_asset(const WebFiles& files, std::string_view requested);

// From the content where it is recognisable (an HTML document, a PNG), else from the
// extension; "application/octet-stream" when neither tells.
std::string asset_content_type(std::string_view path, std::string_view bytes);

// The response for one request: the file, its type, and for HTML the policy header.
std::optional<AssetResponse> serve_asset(const WebFiles& files, std::string_view requested);

// The handler the platform calls for every app-scheme request of the main window.
AssetHandler make_asset_handler(const WebFiles& files);

}  // namespace orv

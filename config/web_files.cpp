#include "config/web_files.hpp"

#include <deque>
#include <string>

#include "embedded/page_api_files.hpp"
#include "embedded/web_files.hpp"
#include "embedded/web_vendor_files.hpp"

namespace orv {

namespace {
// The served paths are rooted: "index.html" is served as "/index.html".
WebFiles rooted(const std::map<std::string_view, std::string_view>& files,
                const std::string& prefix = "/", WebFiles out = {}) {
  static std::deque<std::string> paths;  // never moves its elements, so the views stay valid
  for (const auto& [path, bytes] : files) {
    paths.push_back(prefix + std::string(path));
    out.push_back(WebFile{paths.back(), bytes});
  }
  return out;
}
}  // namespace

const WebFiles& embedded_web_files() {
  // Third-party modules from the npm packages are served under /src/vendor/.
  static const WebFiles files =
      rooted(embedded::web_vendor_files(), "/src/vendor/", rooted(embedded::web_files()));
  return files;
}

const WebFiles& embedded_page_scripts() {
  static const WebFiles files = rooted(embedded::page_api_files());
  return files;
}

}  // namespace orv

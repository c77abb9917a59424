#include "config/web_files.hpp"

#include <deque>
#include <string>

#include "embedded/page_api_files.hpp"
#include "embedded/web_files.hpp"

namespace orv {

namespace {
// The served paths are rooted: "index.html" is served as "/index.html".
WebFiles rooted(const std::map<std::string_view, std::string_view>& files) {
  static std::deque<std::string> paths;  // never moves its elements, so the views stay valid
  WebFiles out;
  for (const auto& [path, bytes] : files) {
    paths.push_back("/" + std::string(path));
    out.push_back(WebFile{paths.back(), bytes});
  }
  return out;
}
}  // namespace

const WebFiles& embedded_web_files() {
  static const WebFiles files = rooted(embedded::web_files());
  return files;
}

const WebFiles& embedded_page_scripts() {
  static const WebFiles files = rooted(embedded::page_api_files());
  return files;
}

}  // namespace orv

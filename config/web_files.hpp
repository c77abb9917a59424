#pragma once
// Files compiled into the program: the workspace front end and the page scripts. The tables are
// generated at build time (cmake/embed.cmake: orv_embed_files); the bytes live as long as the process.
#include <string_view>
#include <vector>

namespace orv {

struct WebFile {
  std::string_view path;   // "/index.html", "/src/main.js", ...
  std::string_view bytes;
};

using WebFiles = std::vector<WebFile>;

// The served front end: "/index.html", the files under "/src/", and the third-party modules
// under "/src/vendor/".
const WebFiles& embedded_web_files();

// The page-API scripts: "/page_api.js" and "/link_opener.js".
const WebFiles& embedded_page_scripts();

// The entry with exactly this path, or none.
const WebFile* find_web_file(const WebFiles& files, std::string_view path);

}  // namespace orv

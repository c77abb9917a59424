// Draws the icon at build time: the bundle PNG and the raw RGBA the program embeds.
#include <cstdio>
#include <fstream>

#include "config/icon.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    // A build step's tool, linked with the icon drawing alone: it writes its one line itself.
    std::fprintf(stderr, "usage: %s <out.png> <out.rgba>\n", argv[0]);
    return 2;
  }
  orv::RgbaImage icon = orv::render_app_icon(512);
  std::ofstream png(argv[1], std::ios::binary);
  png << orv::encode_png(icon);
  std::ofstream raw(argv[2], std::ios::binary);
  raw.write(reinterpret_cast<const char*>(icon.rgba.data()),
            static_cast<std::streamsize>(icon.rgba.size()));
  return png && raw ? 0 : 1;
}

// Writes the bundle icon (PNG) at build time from the icon the program draws.
#include <cstdio>
#include <fstream>

#include "config/icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << orv::encode_png(orv::render_app_icon(512));
  return out ? 0 : 1;
}

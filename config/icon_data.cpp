// The window icon's pixels, drawn at build time and linked in as they are.
#include "config/icon.hpp"

__asm__(".section .rodata\n"
        ".balign 16\n"
        "orv_icon_rgba_begin:\n"
        ".incbin \"" ORV_ICON_RGBA_PATH "\"\n"
        "orv_icon_rgba_end:\n"
        ".previous\n");
extern "C" const unsigned char orv_icon_rgba_begin[];
extern "C" const unsigned char orv_icon_rgba_end[];

namespace orv {

RgbaImage embedded_app_icon() {
  RgbaImage image;
  image.width = image.height = 512;
  image.rgba.assign(orv_icon_rgba_begin, orv_icon_rgba_end);
  return image;
}

}  // namespace orv

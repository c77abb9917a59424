#pragma once
// The program's icon, drawn in code: a green rounded square with a white speech bubble crossed
// by an infinity stroke, the same mark the page shows.
#include <string>

#include "config/app_context.hpp"

namespace orv {

// size x size, straight-alpha RGBA.
RgbaImage render_app_icon(int size = 512);

// The 512 x 512 icon as drawn at build time.
RgbaImage embedded_app_icon();

// A PNG file of the image (uncompressed deflate blocks: no compression library needed).
std::string encode_png(const RgbaImage& image);

}  // namespace orv

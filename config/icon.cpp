/*
 * Draws the program's icon from geometry and packs images as PNG without an image library.
 * render_app_icon walks the pixels, measures how far each centre lies from the shapes, turns that
 * into coverage and blends the layers from back to front on a premultiplied canvas, which it
 * finally converts to straight 8-bit RGBA. encode_png takes such an image and wraps its rows in
 * uncompressed deflate blocks inside checksummed chunks.
 */
#include "config/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace orv {

namespace {

struct Rgb {
  float r, g, b;
};

Rgb hex_rgb(std::uint32_t v) {
  return {((v >> 16) & 0xff) / 255.0f, ((v >> 8) & 0xff) / 255.0f, (v & 0xff) / 255.0f};
}

Rgb mix(Rgb a, Rgb b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Premultiplied canvas in the 96-unit design grid scaled to the image.
struct Canvas {
  int size;
  // Pixels per design unit: a 192-pixel icon has scale 2.
  float scale;
  std::vector<std::array<float, 4>> px;  // premultiplied r, g, b, a

  // Source-over on premultiplied values: the old colour and alpha both keep a share of 1 - alpha.
  // x and y must lie from 0 to size - 1.
  void blend(int x, int y, Rgb c, float alpha) {
    if (alpha <= 0) return;
    auto& p = px[static_cast<std::size_t>(y) * size + x];
    float k = 1 - alpha;
    p[0] = c.r * alpha + p[0] * k;
    p[1] = c.g * alpha + p[1] * k;
    p[2] = c.b * alpha + p[2] * k;
    p[3] = alpha + p[3] * k;
  }
};

// Negative inside. The rectangle is shrunk by r, measured, and r taken off again, which rounds the
// corners; r must not exceed half the shorter side. For the 2 to 94 square with r 22, the centre
// gives -24 - 22 = -46 and the corner (2, 2) about 31.1 - 22 = 9.1, outside.
float rounded_rect_sdf(float x, float y, float x0, float y0, float x1, float y1, float r) {
  float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  float hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
  float qx = std::fabs(x - cx) - hx, qy = std::fabs(y - cy) - hy;
  float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  float dx = bx - ax, dy = by - ay;
  float len2 = dx * dx + dy * dy;
  // Clamping holds the nearest point between the ends; a segment of zero length counts as its
  // start point, avoiding a division by zero.
  float t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f) : 0;
  float ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

// Signed distance to a triangle (negative inside).
float triangle_sdf(float x, float y, const std::array<float, 6>& t) {
  float d = std::min({segment_distance(x, y, t[0], t[1], t[2], t[3]),
                      segment_distance(x, y, t[2], t[3], t[4], t[5]),
                      segment_distance(x, y, t[4], t[5], t[0], t[1])});
  auto side = [&](float ax, float ay, float bx, float by) {
    return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
  };
  float s1 = side(t[0], t[1], t[2], t[3]), s2 = side(t[2], t[3], t[4], t[5]),
        s3 = side(t[4], t[5], t[0], t[1]);
  bool inside = (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
  return inside ? -d : d;
}

// Coverage of a shape from its signed distance in design units, one pixel of smoothing.
float coverage(float sdf_units, float scale) {
  return std::clamp(0.5f - sdf_units * scale, 0.0f, 1.0f);
}

float bubble_sdf(float x, float y) {
  static const std::array<float, 6> tail = {26, 58, 42, 64, 22, 77};
  // The smaller distance joins both shapes, so body and tail share one outline without a seam.
  return std::min(rounded_rect_sdf(x, y, 19, 22, 77, 67, 15), triangle_sdf(x, y, tail));
}

std::vector<std::pair<float, float>> lemniscate(float cx, float cy, float a) {
  std::vector<std::pair<float, float>> pts;
  const int n = 240;
  // Runs to n inclusive, so the last point falls back on the first and the curve closes: 241
  // points, 240 segments.
  for (int i = 0; i <= n; ++i) {
    float t = static_cast<float>(i) / n * 6.2831853f;
    float s = std::sin(t), c = std::cos(t);
    float d = 1 + s * s;
    pts.emplace_back(cx + a * c / d, cy + a * s * c / d * 1.25f);
  }
  return pts;
}

float polyline_distance(float x, float y, const std::vector<std::pair<float, float>>& pts) {
  float best = 1e9f;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    best = std::min(best, segment_distance(x, y, pts[i - 1].first, pts[i - 1].second,
                                           pts[i].first, pts[i].second));
  }
  return best;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

std::uint32_t crc32(const std::string& data, std::size_t from) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i) {
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

void chunk(std::string& png, const char* type, const std::string& body) {
  put_u32(png, static_cast<std::uint32_t>(body.size()));
  // The checksum covers type and body but not the length, so the start is noted after the length
  // is written.
  std::size_t start = png.size();
  png.append(type, 4);
  png.append(body);
  put_u32(png, crc32(png, start));
}

}  // namespace

RgbaImage render_app_icon(int size) {
  Canvas cv{size, size / 96.0f, std::vector<std::array<float, 4>>(
                                    static_cast<std::size_t>(size) * size, {0, 0, 0, 0})};
  const Rgb top = hex_rgb(0x4aa074), bottom = hex_rgb(0x1b4d33), white{1, 1, 1};
  const Rgb stroke_left = hex_rgb(0x3f8f67), stroke_right = hex_rgb(0x1d4f35);
  const Rgb highlight = hex_rgb(0xbfe6cf), shadow = hex_rgb(0x0b2418);
  const auto infinity = lemniscate(48, 44.5f, 17);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      float x = (px + 0.5f) / cv.scale, y = (py + 0.5f) / cv.scale;
      float square = coverage(rounded_rect_sdf(x, y, 2, 2, 94, 94, 22), cv.scale);
      if (square <= 0) continue;
      cv.blend(px, py, mix(top, bottom, (y - 2) / 92), square);
      float gx = (x - 30) / 70, gy = (y - 10) / 55;
      float gloss = std::max(0.0f, 1 - std::sqrt(gx * gx + gy * gy));
      cv.blend(px, py, white, 0.28f * gloss * square);
      // Subtracting 2.2 from y moves the shadow down, taking 0.6 off the distance widens it, and a
      // third of the scale spreads its edge over three pixels.
      cv.blend(px, py, shadow, 0.22f * coverage(bubble_sdf(x, y - 2.2f) - 0.6f, cv.scale / 3));
      cv.blend(px, py, white, coverage(bubble_sdf(x, y), cv.scale));
      // The curve spans x 31 to 65, so the box leaves room for 3 units of stroke on each side and
      // spares other pixels two walks over 240 segments.
      if (x > 26 && x < 70 && y > 30 && y < 60) {
        float d = polyline_distance(x, y, infinity);
        cv.blend(px, py, mix(stroke_left, stroke_right, (x - 31) / 34), coverage(d - 3, cv.scale));
        float dh = polyline_distance(x, y + 1.1f, infinity);
        cv.blend(px, py, highlight, 0.75f * coverage(dh - 0.7f, cv.scale));
      }
    }
  }
  RgbaImage img;
  img.width = img.height = size;
  img.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  // Colour is divided by alpha to undo the premultiplying; a fully clear pixel becomes 0 instead
  // of dividing by zero.
  for (std::size_t i = 0; i < cv.px.size(); ++i) {
    const auto& p = cv.px[i];
    float a = p[3];
    for (int c = 0; c < 3; ++c) {
      float v = a > 0 ? p[c] / a : 0;
      img.rgba[i * 4 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
    }
    img.rgba[i * 4 + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
  }
  return img;
}

std::string encode_png(const RgbaImage& image) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(image.width));
  put_u32(ihdr, static_cast<std::uint32_t>(image.height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", ihdr);

  std::string raw;
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(image.rgba.data()) + y * row, row);
  }
  std::string z("\x78\x01", 2);
  // Adler-32 over the uncompressed bytes, filter bytes included, as the zlib trailer requires.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block's length has 16 bits, hence at most 65535, and is followed by its complement,
  // both low byte first. A 256 by 256 image has 256 * 1025 = 262400 raw bytes: four full blocks
  // and a last one of 260. The pos == 0 test gives an image without rows its one empty final
  // block.
  for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n >= raw.size();
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw, pos, n);
    pos += n;
    if (last) break;
  }
  put_u32(z, (b << 16) | a);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace orv

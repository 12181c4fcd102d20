// Pixel work for smoothed text, shadows and transparent pictures, on 32-bit
// pixels laid out as in a GDI DIB section: 0xAARRGGBB in one uint32_t (blue
// in the lowest byte). Portable: no Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi::ui {

// A picture of w x h pixels, top row first.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> px;

  Pixels() = default;
  Pixels(int w, int h, uint32_t fill = 0) : width(w), height(h), px(static_cast<size_t>(w) * h, fill) {}
  uint32_t& at(int x, int y) { return px[static_cast<size_t>(y) * width + x]; }
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// One coverage value (0..255) per pixel.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> a;

  Mask() = default;
  Mask(int w, int h) : width(w), height(h), a(static_cast<size_t>(w) * h, 0) {}
  uint8_t at(int x, int y) const { return a[static_cast<size_t>(y) * width + x]; }
};

constexpr uint32_t PackRgb(uint8_t r, uint8_t g, uint8_t b) { return (uint32_t{r} << 16) | (uint32_t{g} << 8) | b; }
constexpr uint8_t RedOf(uint32_t p) { return static_cast<uint8_t>(p >> 16); }
constexpr uint8_t GreenOf(uint32_t p) { return static_cast<uint8_t>(p >> 8); }
constexpr uint8_t BlueOf(uint32_t p) { return static_cast<uint8_t>(p); }
constexpr uint8_t AlphaOf(uint32_t p) { return static_cast<uint8_t>(p >> 24); }

// Text drawn white on black gives its coverage in each colour channel (one
// per sub-pixel when the rasteriser used ClearType). The shadow needs one
// value per pixel: the strongest channel.
Mask CoverageOf(const Pixels& whiteOnBlack);

// Softens a mask in place: three box blurs of `radius` in each direction, close
// to a Gaussian. A radius of 0 leaves it unchanged.
void Blur(Mask& mask, int radius);

// Paints `rgb` over `dst` where the mask covers it, the mask moved by
// (dx, dy); the parts of the mask that fall outside are dropped.
void BlendMask(Pixels& dst, const Mask& mask, int dx, int dy, uint32_t rgb);

// Paints `rgb` over `dst` with a separate coverage per colour channel, as
// white-on-black text gives it (same size as dst).
void BlendCoverage(Pixels& dst, const Pixels& whiteOnBlack, uint32_t rgb);

// Straight alpha to premultiplied alpha, in place.
void Premultiply(Pixels& p);

// Draws a premultiplied picture over `dst` with its top-left at (x, y).
void DrawPremultiplied(Pixels& dst, const Pixels& src, int x, int y);

}  // namespace tovi::ui

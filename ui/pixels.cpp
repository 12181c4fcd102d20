#include "ui/pixels.h"

#include <algorithm>

namespace tovi::ui {
namespace {

uint8_t Mix(uint8_t under, uint8_t over, unsigned alpha) {
  return static_cast<uint8_t>((under * (255 - alpha) + over * alpha + 127) / 255);
}

// One running-sum box blur along a line of `n` values `stride` apart.
void BoxLine(uint8_t* line, int n, int stride, int radius, std::vector<uint8_t>& scratch) {
  scratch.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) scratch[static_cast<size_t>(i)] = line[static_cast<ptrdiff_t>(i) * stride];
  const int window = 2 * radius + 1;
  int sum = 0;
  // Values beyond the ends count as 0: a shadow fades out at the edge.
  for (int i = 0; i <= radius && i < n; ++i) sum += scratch[static_cast<size_t>(i)];
  for (int i = 0; i < n; ++i) {
    line[static_cast<ptrdiff_t>(i) * stride] = static_cast<uint8_t>((sum + window / 2) / window);
    int enter = i + radius + 1;
    int leave = i - radius;
    if (enter < n) sum += scratch[static_cast<size_t>(enter)];
    if (leave >= 0) sum -= scratch[static_cast<size_t>(leave)];
  }
}

}  // namespace

Mask CoverageOf(const Pixels& whiteOnBlack) {
  Mask m(whiteOnBlack.width, whiteOnBlack.height);
  for (size_t i = 0; i < whiteOnBlack.px.size(); ++i) {
    uint32_t p = whiteOnBlack.px[i];
    m.a[i] = std::max({RedOf(p), GreenOf(p), BlueOf(p)});
  }
  return m;
}

void Blur(Mask& mask, int radius) {
  if (radius <= 0 || mask.a.empty()) return;
  std::vector<uint8_t> scratch;
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < mask.height; ++y) {
      BoxLine(mask.a.data() + static_cast<ptrdiff_t>(y) * mask.width, mask.width, 1, radius, scratch);
    }
    for (int x = 0; x < mask.width; ++x) BoxLine(mask.a.data() + x, mask.height, mask.width, radius, scratch);
  }
}

void BlendMask(Pixels& dst, const Mask& mask, int dx, int dy, uint32_t rgb) {
  for (int y = std::max(0, dy); y < std::min(dst.height, mask.height + dy); ++y) {
    for (int x = std::max(0, dx); x < std::min(dst.width, mask.width + dx); ++x) {
      unsigned a = mask.at(x - dx, y - dy);
      if (a == 0) continue;
      uint32_t& d = dst.at(x, y);
      d = PackRgb(Mix(RedOf(d), RedOf(rgb), a), Mix(GreenOf(d), GreenOf(rgb), a), Mix(BlueOf(d), BlueOf(rgb), a));
    }
  }
}

void BlendCoverage(Pixels& dst, const Pixels& whiteOnBlack, uint32_t rgb) {
  size_t n = std::min(dst.px.size(), whiteOnBlack.px.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = whiteOnBlack.px[i];
    if ((c & 0xFFFFFF) == 0) continue;
    uint32_t& d = dst.px[i];
    d = PackRgb(Mix(RedOf(d), RedOf(rgb), RedOf(c)), Mix(GreenOf(d), GreenOf(rgb), GreenOf(c)),
                Mix(BlueOf(d), BlueOf(rgb), BlueOf(c)));
  }
}

void Premultiply(Pixels& p) {
  for (uint32_t& v : p.px) {
    unsigned a = AlphaOf(v);
    auto scale = [a](uint8_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
    v = (uint32_t{static_cast<uint8_t>(a)} << 24) | PackRgb(scale(RedOf(v)), scale(GreenOf(v)), scale(BlueOf(v)));
  }
}

void DrawPremultiplied(Pixels& dst, const Pixels& src, int x0, int y0) {
  for (int y = std::max(0, y0); y < std::min(dst.height, src.height + y0); ++y) {
    for (int x = std::max(0, x0); x < std::min(dst.width, src.width + x0); ++x) {
      uint32_t s = src.at(x - x0, y - y0);
      unsigned a = AlphaOf(s);
      if (a == 0) continue;
      uint32_t& d = dst.at(x, y);
      auto over = [a](uint8_t under, uint8_t top) {
        return static_cast<uint8_t>(std::min(255u, top + (under * (255 - a) + 127) / 255));
      };
      d = PackRgb(over(RedOf(d), RedOf(s)), over(GreenOf(d), GreenOf(s)), over(BlueOf(d), BlueOf(s)));
    }
  }
}

}  // namespace tovi::ui

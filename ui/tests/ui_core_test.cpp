// The component tree and the pixel work behind smoothed labels, shadows,
// pictures and screenshots.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "ui/component.h"
#include "ui/pixels.h"
#include "ui/tests/png.h"

namespace tovi::ui {
namespace {

struct Probe : Component {
  Probe(Component* owner, std::wstring name, std::vector<std::wstring>* freed) : Component(owner), freed_(freed) {
    SetName(std::move(name));
  }
  ~Probe() override { freed_->push_back(Name()); }
  std::vector<std::wstring>* freed_;
};

TEST(Components, OwnerListsInCreationOrderAndFreesNewestFirst) {
  std::vector<std::wstring> freed;
  auto* root = new Probe(nullptr, L"root", &freed);
  auto* a = new Probe(root, L"a", &freed);
  auto* b = new Probe(root, L"b", &freed);
  new Probe(a, L"a1", &freed);
  auto* c = new Probe(root, L"c", &freed);

  ASSERT_EQ(root->ComponentCount(), 3);
  EXPECT_EQ(root->Components(0), a);
  EXPECT_EQ(root->Components(2), c);
  EXPECT_EQ(root->Components(3), nullptr);
  EXPECT_EQ(c->ComponentIndex(), 2);
  EXPECT_EQ(root->ComponentIndex(), -1);
  EXPECT_EQ(root->FindComponent(L"b"), b);
  EXPECT_EQ(a->Owner(), root);

  // A component freed on its own leaves its owner's list; the rest move up.
  ComponentRef refB(b);
  delete b;
  EXPECT_EQ(refB.Get(), nullptr);
  ASSERT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(c->ComponentIndex(), 1);

  // The owner's own destructor first, then what it owns, the newest first.
  delete root;
  EXPECT_EQ(freed, (std::vector<std::wstring>{L"b", L"root", L"c", L"a", L"a1"}));
}

TEST(Components, PublishNoPropertiesUnlessTheyDeclareThem) {
  DataModule module(nullptr);
  EXPECT_FALSE(module.GetPropertyText(L"ImeMode"));
  EXPECT_FALSE(module.SetPropertyText(L"ImeName", L"x"));
}

TEST(Pixels, BlurSpreadsCoverageAndKeepsItsSum) {
  Mask m(21, 21);
  m.a[10 * 21 + 10] = 255;
  m.a[10 * 21 + 11] = 255;
  Blur(m, 0);
  EXPECT_EQ(m.at(9, 10), 0);
  Blur(m, 2);
  EXPECT_GT(m.at(8, 10), 0);    // spread
  EXPECT_LT(m.at(10, 10), 255);  // softened
  EXPECT_EQ(m.at(0, 0), 0);      // not beyond three radii
  int sum = 0;
  for (uint8_t v : m.a) sum += v;
  EXPECT_NEAR(sum, 510, 60);
}

TEST(Pixels, MaskAndCoverageBlendColoursOverTheBackground) {
  Pixels dst(3, 1, PackRgb(100, 100, 100));
  Mask m(3, 1);
  m.a = {255, 128, 0};
  BlendMask(dst, m, 1, 0, PackRgb(0, 0, 0));  // moved one pixel right
  EXPECT_EQ(dst.at(0, 0), PackRgb(100, 100, 100));
  EXPECT_EQ(dst.at(1, 0), PackRgb(0, 0, 0));
  EXPECT_EQ(dst.at(2, 0), PackRgb(50, 50, 50));

  // ClearType coverage: each channel by its own amount.
  Pixels text(1, 1, PackRgb(255, 0, 128));
  Pixels bg(1, 1, PackRgb(0, 0, 0));
  BlendCoverage(bg, text, PackRgb(200, 200, 200));
  EXPECT_EQ(bg.at(0, 0), PackRgb(200, 0, 100));
  EXPECT_EQ(CoverageOf(text).a[0], 255);
}

TEST(Pixels, PremultipliedPictureCoversByItsAlpha) {
  Pixels src(2, 1);
  src.px = {0xFF0000FFu, 0x800000FFu};  // opaque blue, half blue
  Premultiply(src);
  Pixels dst(3, 1, PackRgb(255, 255, 255));
  DrawPremultiplied(dst, src, 1, 0);
  EXPECT_EQ(dst.at(0, 0), PackRgb(255, 255, 255));
  EXPECT_EQ(dst.at(1, 0), PackRgb(0, 0, 255));
  EXPECT_EQ(dst.at(2, 0), PackRgb(127, 127, 255));
}

TEST(Png, ReadsBackAsThePictureWithSoundChunks) {
  Pixels p(200, 120);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      p.at(x, y) = PackRgb(uint8_t(x / 10 * 12), uint8_t(y / 10 * 20), uint8_t(200 - x / 10)) | 0x80000000u;
    }
  }
  std::vector<uint8_t> png = test::EncodePng(p);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  std::vector<std::string> types;
  std::vector<uint8_t> header, idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    size_t length = be32(at);
    ASSERT_LE(at + 12 + length, png.size());
    std::string type(png.begin() + at + 4, png.begin() + at + 8);
    types.push_back(type);
    EXPECT_EQ(be32(at + 8 + length), crc32(0, png.data() + at + 4, static_cast<uInt>(4 + length))) << type;
    std::vector<uint8_t> data(png.begin() + at + 8, png.begin() + at + 8 + length);
    if (type == "IHDR") header = data;
    if (type == "IDAT") idat.insert(idat.end(), data.begin(), data.end());
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  ASSERT_EQ(header.size(), 13u);
  EXPECT_EQ(header, (std::vector<uint8_t>{0, 0, 0, 200, 0, 0, 0, 120, 8, 2, 0, 0, 0}));

  // Compressed, and each scanline a filter byte 0 and the pixels' R, G, B.
  std::vector<uint8_t> raw(120 * (1 + 3 * 200) + 1);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
  ASSERT_EQ(rawSize, raw.size() - 1);
  EXPECT_LT(idat.size(), raw.size() / 2);
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* line = raw.data() + static_cast<size_t>(y) * (1 + 3 * 200);
    ASSERT_EQ(line[0], 0);
    for (int x = 0; x < p.width; ++x) {
      uint32_t px = p.at(x, y);
      ASSERT_EQ(PackRgb(line[1 + 3 * x], line[2 + 3 * x], line[3 + 3 * x]), px & 0xFFFFFF) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace tovi::ui

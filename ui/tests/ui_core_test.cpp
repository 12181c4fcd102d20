// The component tree and the pixel work behind smoothed labels, shadows,
// pictures and screenshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/component.h"
#include "ui/pixels.h"
#include "ui/png.h"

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

TEST(Png, ChecksumsMatchTheirStandardValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  const std::string wiki = "Wikipedia";
  EXPECT_EQ(Adler32(reinterpret_cast<const uint8_t*>(wiki.data()), wiki.size()), 0x11E60398u);
}

TEST(Png, FileCarriesSizeAndEveryScanline) {
  // Wide enough to need more than one stored deflate block.
  Pixels p(200, 120, PackRgb(1, 2, 3));
  std::vector<uint8_t> png = EncodePng(p);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 200u);
  EXPECT_EQ(be32(20), 120u);
  // IDAT: zlib header, blocks of 5 bytes of framing each, adler.
  size_t raw = 120 * (1 + 3 * 200);
  size_t blocks = (raw + 65534) / 65535;
  EXPECT_EQ(be32(33), 2 + raw + 5 * blocks + 4);
  EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
}

}  // namespace
}  // namespace tovi::ui

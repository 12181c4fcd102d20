#include "ui/graphics.h"

#include <algorithm>

namespace tovi::ui {

COLORREF ToColorRef(Color c) {
  if (c & 0x80000000u) return GetSysColor(static_cast<int>(c & 0xFF));
  return c & 0xFFFFFF;
}

uint32_t ToPixel(Color c) {
  COLORREF r = ToColorRef(c);
  return PackRgb(GetRValue(r), GetGValue(r), GetBValue(r));
}

win::ScopedGdiObj CreateFontHandle(const Font& font) {
  LOGFONTW lf{};
  lf.lfHeight = font.height;
  lf.lfWeight = font.style.bold ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = font.style.italic;
  lf.lfUnderline = font.style.underline;
  lf.lfStrikeOut = font.style.strikeOut;
  lf.lfCharSet = font.charset;
  lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
  lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  switch (font.quality) {
    case FontQuality::Default: lf.lfQuality = DEFAULT_QUALITY; break;
    case FontQuality::Antialiased: lf.lfQuality = ANTIALIASED_QUALITY; break;
    case FontQuality::ClearType: lf.lfQuality = CLEARTYPE_QUALITY; break;
  }
  lf.lfPitchAndFamily = DEFAULT_PITCH;
  size_t n = std::min(font.name.size(), static_cast<size_t>(LF_FACESIZE - 1));
  std::copy_n(font.name.begin(), n, lf.lfFaceName);
  return win::ScopedGdiObj(CreateFontIndirectW(&lf));
}

Dib::Dib(int width, int height) : width_(std::max(1, width)), height_(std::max(1, height)) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = width_;
  bi.bmiHeader.biHeight = -height_;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_.Reset(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  dc_.Reset(CreateCompatibleDC(nullptr));
  if (!bitmap_ || !dc_) return;
  oldBitmap_ = SelectObject(dc_.Get(), bitmap_.Get());
  bits_ = static_cast<uint32_t*>(bits);
}

Dib::~Dib() {
  if (oldBitmap_) SelectObject(dc_.Get(), oldBitmap_);
}

void Dib::Fill(uint32_t pixel) {
  if (!bits_) return;
  GdiFlush();
  std::fill_n(bits_, static_cast<size_t>(width_) * height_, pixel);
}

Pixels Dib::Read() const {
  Pixels p(width_, height_);
  if (!bits_) return p;
  GdiFlush();
  std::copy_n(bits_, p.px.size(), p.px.begin());
  return p;
}

void Dib::Write(const Pixels& p) {
  if (!bits_ || p.width != width_ || p.height != height_) return;
  GdiFlush();
  std::copy(p.px.begin(), p.px.end(), bits_);
}

void PaintParentBackground(HWND child, HDC dc) {
  HWND parent = GetParent(child);
  if (!parent) return;
  POINT origin{0, 0};
  MapWindowPoints(child, parent, &origin, 1);
  POINT old{};
  SetViewportOrgEx(dc, -origin.x, -origin.y, &old);
  SendMessageW(parent, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_ERASEBKGND | PRF_CLIENT);
  SetViewportOrgEx(dc, old.x, old.y, nullptr);
}

}  // namespace tovi::ui

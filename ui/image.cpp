#include "ui/image.h"

#include "base/win/os_error.h"
#include "ui/graphics.h"

namespace tovi::ui {

Image::Image(Component* owner, WinControl* parent) : PaintedControl(owner, parent) {
  CreateHandle({PaintedWindowClass(), WindowKind::Library, WS_VISIBLE, 0, 105, 105, false});
}

void Image::LoadFromResource(HINSTANCE module, const wchar_t* name) {
  win::ScopedGdiObj bitmap(LoadImageW(module, name, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (!bitmap) win::RaiseLastOSError();
  BITMAP info{};
  GetObjectW(bitmap.Get(), sizeof(info), &info);
  Pixels picture(info.bmWidth, info.bmHeight);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = info.bmWidth;
  bi.bmiHeader.biHeight = -info.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  ScopedWindowDc screen(nullptr);
  if (!GetDIBits(screen.Get(), static_cast<HBITMAP>(bitmap.Get()), 0, static_cast<UINT>(info.bmHeight),
                 picture.px.data(), &bi, DIB_RGB_COLORS)) {
    win::RaiseLastOSError();
  }
  hasAlpha_ = false;
  if (info.bmBitsPixel == 32) {
    for (uint32_t p : picture.px) hasAlpha_ = hasAlpha_ || AlphaOf(p) != 0;
  }
  picture_ = std::move(picture);
  Prepare();
  if (autoSize_) SetSize(picture_.width, picture_.height);
  Invalidate();
}

void Image::SetTransparent(bool value) {
  transparent_ = value;
  Prepare();
  Invalidate();
}

void Image::SetAutoSize(bool value) {
  autoSize_ = value;
  if (autoSize_ && !Empty()) SetSize(picture_.width, picture_.height);
}

void Image::Prepare() {
  prepared_ = picture_;
  if (prepared_.px.empty()) return;
  if (!hasAlpha_) {
    uint32_t key = picture_.at(0, picture_.height - 1) & 0xFFFFFF;
    for (uint32_t& p : prepared_.px) {
      bool clear = transparent_ && (p & 0xFFFFFF) == key;
      p = (p & 0xFFFFFF) | (clear ? 0u : 0xFF000000u);
    }
  } else if (!transparent_) {
    for (uint32_t& p : prepared_.px) p |= 0xFF000000u;
  }
  Premultiply(prepared_);
}

void Image::Draw(Pixels& px) { DrawPremultiplied(px, prepared_, 0, 0); }

}  // namespace tovi::ui

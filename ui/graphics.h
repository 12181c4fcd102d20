// Colours, fonts and the GDI owners the controls paint with.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/win/scoped.h"
#include "ui/pixels.h"

namespace tovi::ui {

// An RGB colour, or a system colour: its COLOR_* index with the top bit set
// (the window follows the user's scheme).
using Color = uint32_t;
constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) { return RGB(r, g, b); }
constexpr Color SystemColor(int index) { return 0x80000000u | static_cast<uint32_t>(index); }

namespace colors {
inline constexpr Color BtnFace = SystemColor(COLOR_BTNFACE);
inline constexpr Color Window = SystemColor(COLOR_WINDOW);
inline constexpr Color WindowText = SystemColor(COLOR_WINDOWTEXT);
inline constexpr Color Black = Rgb(0, 0, 0);
inline constexpr Color White = Rgb(255, 255, 255);
inline constexpr Color Maroon = Rgb(128, 0, 0);
}  // namespace colors

// The COLORREF a colour stands for now.
COLORREF ToColorRef(Color c);
// The same as a DIB pixel (0x00RRGGBB).
uint32_t ToPixel(Color c);

enum class FontQuality { Default, Antialiased, ClearType };

struct FontStyle {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  bool operator==(const FontStyle& o) const {
    return bold == o.bold && italic == o.italic && underline == o.underline && strikeOut == o.strikeOut;
  }
};

// A negative height is the character height in pixels, a positive one the
// cell height.
struct Font {
  std::wstring name = L"Tahoma";
  int height = -11;
  BYTE charset = DEFAULT_CHARSET;
  Color color = colors::WindowText;
  FontStyle style;
  FontQuality quality = FontQuality::Default;

  bool operator==(const Font& o) const {
    return name == o.name && height == o.height && charset == o.charset && color == o.color && style == o.style &&
           quality == o.quality;
  }
  bool operator!=(const Font& o) const { return !(*this == o); }
};

win::ScopedGdiObj CreateFontHandle(const Font& font);

struct MemoryDcTraits {
  using Type = HDC;
  static Type Invalid() noexcept { return nullptr; }
  static bool IsValid(Type h) noexcept { return h != nullptr; }
  static void Close(Type h) noexcept { DeleteDC(h); }
};
using ScopedMemoryDc = win::Scoped<MemoryDcTraits>;

// A window's (or, with null, the screen's) device context, released once.
class ScopedWindowDc {
 public:
  explicit ScopedWindowDc(HWND hwnd) noexcept : hwnd_(hwnd), dc_(GetDC(hwnd)) {}
  ~ScopedWindowDc() {
    if (dc_) ReleaseDC(hwnd_, dc_);
  }
  ScopedWindowDc(const ScopedWindowDc&) = delete;
  ScopedWindowDc& operator=(const ScopedWindowDc&) = delete;
  HDC Get() const noexcept { return dc_; }

 private:
  HWND hwnd_;
  HDC dc_;
};

// An object selected into a DC for the owner's lifetime.
class ScopedSelect {
 public:
  ScopedSelect(HDC dc, HGDIOBJ obj) noexcept : dc_(dc), old_(SelectObject(dc, obj)) {}
  ~ScopedSelect() { SelectObject(dc_, old_); }
  ScopedSelect(const ScopedSelect&) = delete;
  ScopedSelect& operator=(const ScopedSelect&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// A 32-bit top-down DIB section selected into a memory DC: GDI draws into
// it, and its pixels can be read and written directly (after GdiFlush).
class Dib {
 public:
  Dib(int width, int height);
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  ~Dib();

  bool IsValid() const noexcept { return bits_ != nullptr; }
  HDC Dc() const noexcept { return dc_.Get(); }
  int Width() const noexcept { return width_; }
  int Height() const noexcept { return height_; }
  void Fill(uint32_t pixel);
  Pixels Read() const;
  void Write(const Pixels& p);

 private:
  int width_;
  int height_;
  ScopedMemoryDc dc_;
  win::ScopedGdiObj bitmap_;
  HGDIOBJ oldBitmap_ = nullptr;
  uint32_t* bits_ = nullptr;
};

// What lies behind a child window: its parent paints its own background
// into `dc`, shifted so that the child's top-left is at (0, 0).
void PaintParentBackground(HWND child, HDC dc);

}  // namespace tovi::ui

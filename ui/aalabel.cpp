#include "ui/aalabel.h"

#include <algorithm>
#include <cstdlib>

namespace tovi::ui {
namespace {

UINT AlignmentFlag(Alignment a) {
  switch (a) {
    case Alignment::Left: return DT_LEFT;
    case Alignment::Center: return DT_CENTER;
    case Alignment::Right: return DT_RIGHT;
  }
  return DT_LEFT;
}

// Where a run of `length` starts in `space` for an alignment (0 start,
// 1 centre, 2 end).
int Place(int space, int length, int where) {
  switch (where) {
    case 1: return (space - length) / 2;
    case 2: return space - length;
    default: return 0;
  }
}

}  // namespace

AALabel::AALabel(Component* owner, WinControl* parent) : PaintedControl(owner, parent) {
  CreateHandle({PaintedWindowClass(), WindowKind::Library, WS_VISIBLE, 0, 65, 17, false});
}

void AALabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  Resize();
}

void AALabel::SetAlignment(Alignment a) {
  alignment_ = a;
  Invalidate();
}

void AALabel::SetLayout(VerticalAlignment v) {
  layout_ = v;
  Invalidate();
}

void AALabel::SetShadow(const Shadow& shadow) {
  shadow_ = shadow;
  Resize();
  Invalidate();
}

int AALabel::ShadowRadius() const {
  if (!shadow_.enabled) return 0;
  return std::clamp(shadow_.blur, 0, 100) * std::max(16, std::abs(GetFont().height)) / 1600;
}

void AALabel::FontChanged() {
  // The label draws smoothed text whatever quality the font asks for.
  Font f = GetFont();
  if (f.quality == FontQuality::Default) f.quality = FontQuality::Antialiased;
  smoothFont_ = CreateFontHandle(f);
  Resize();
}

SIZE AALabel::MeasureText() const {
  std::wstring text = Text();
  ScopedWindowDc dc(Handle());
  ScopedSelect font(dc.Get(), smoothFont_.Get());
  RECT r{0, 0, 0, 0};
  // An empty label keeps the height of a line.
  DrawTextW(dc.Get(), text.empty() ? L" " : text.c_str(), -1, &r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  return SIZE{text.empty() ? 0 : r.right - r.left, r.bottom - r.top};
}

void AALabel::Resize() {
  if (!autoSize_ || !Handle() || !smoothFont_) return;
  SIZE s = MeasureText();
  int extra = shadow_.enabled ? ShadowRadius() : 0;
  SetSize(s.cx + (shadow_.enabled ? std::max(0, shadow_.offsetX) + extra : 0),
          s.cy + (shadow_.enabled ? std::max(0, shadow_.offsetY) + extra : 0));
}

void AALabel::Draw(Pixels& px) {
  std::wstring text = Text();
  if (text.empty()) return;
  int w = px.width, h = px.height;
  // Text drawn white on black gives its coverage; the colours are blended
  // here, so the background shows through the smoothed edges.
  SIZE t = MeasureText();
  int x = Place(w, t.cx, static_cast<int>(alignment_));
  int y = Place(h, t.cy, static_cast<int>(layout_));
  Dib mask(w, h);
  mask.Fill(0);
  {
    ScopedSelect font(mask.Dc(), smoothFont_.Get());
    SetTextColor(mask.Dc(), RGB(255, 255, 255));
    SetBkMode(mask.Dc(), TRANSPARENT);
    RECT r{x, y, x + t.cx, y + t.cy};
    DrawTextW(mask.Dc(), text.c_str(), -1, &r, DT_NOPREFIX | DT_EXPANDTABS | DT_NOCLIP | AlignmentFlag(alignment_));
  }
  Pixels coverage = mask.Read();
  if (shadow_.enabled) {
    Mask m = CoverageOf(coverage);
    Blur(m, ShadowRadius());
    BlendMask(px, m, shadow_.offsetX, shadow_.offsetY, ToPixel(shadow_.color));
  }
  BlendCoverage(px, coverage, ToPixel(GetFont().color));
}

LRESULT AALabel::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETTEXT: {
      LRESULT r = PaintedControl::WndProc(msg, wp, lp);
      Resize();
      Invalidate();
      return r;
    }
    case WM_SIZE:
      Invalidate();
      break;
    default:
      break;
  }
  return PaintedControl::WndProc(msg, wp, lp);
}

}  // namespace tovi::ui

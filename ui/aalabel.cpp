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
  designed_ = {Left(), Top(), Width(), Height()};
}

void AALabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  Resize();
}

void AALabel::SetAlignment(Alignment a) {
  alignment_ = a;
  Resize();
  Invalidate();
}

void AALabel::SetLayout(VerticalAlignment v) {
  layout_ = v;
  Resize();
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

bool AALabel::TextLook::operator==(const TextLook& o) const {
  return text == o.text && font == o.font && alignment == o.alignment && layout == o.layout &&
         shadow.enabled == o.shadow.enabled && shadow.color == o.shadow.color && shadow.offsetX == o.shadow.offsetX &&
         shadow.offsetY == o.shadow.offsetY && shadow.blur == o.shadow.blur;
}

AALabel::TextLook AALabel::CurrentLook() const { return {Text(), GetFont(), alignment_, layout_, shadow_}; }

SIZE AALabel::MeasureText() const {
  std::wstring text = Text();
  ScopedWindowDc dc(Handle());
  ScopedSelect font(dc.Get(), smoothFont_.Get());
  RECT r{0, 0, 0, 0};
  // An empty label keeps the height of a line.
  DrawTextW(dc.Get(), text.empty() ? L" " : text.c_str(), -1, &r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  return SIZE{text.empty() ? 0 : r.right - r.left, r.bottom - r.top};
}

void AALabel::Measure() {
  TextLook look = CurrentLook();
  if (measured_ == look) return;
  measured_ = look;
  const std::wstring& text = look.text;
  layoutBox_ = MeasureText();
  extent_ = layoutBox_;
  ink_ = {};
  glyphs_ = Pixels();
  if (text.empty() || !smoothFont_) return;
  // Where the glyphs really put ink, from a drawing with room all round.
  int margin = std::max(16, std::abs(GetFont().height));
  Dib mask(layoutBox_.cx + 2 * margin, layoutBox_.cy + 2 * margin);
  if (!mask.IsValid()) {
    measured_.reset();
    return;
  }
  mask.Fill(0);
  {
    ScopedSelect font(mask.Dc(), smoothFont_.Get());
    SetTextColor(mask.Dc(), RGB(255, 255, 255));
    SetBkMode(mask.Dc(), TRANSPARENT);
    RECT r{margin, margin, margin + layoutBox_.cx, margin + layoutBox_.cy};
    DrawTextW(mask.Dc(), text.c_str(), -1, &r, DT_NOPREFIX | DT_EXPANDTABS | DT_NOCLIP | AlignmentFlag(alignment_));
  }
  Pixels ink = mask.Read();
  RECT box{ink.width, ink.height, 0, 0};
  for (int y = 0; y < ink.height; ++y) {
    for (int x = 0; x < ink.width; ++x) {
      if ((ink.at(x, y) & 0xFFFFFF) == 0) continue;
      box.left = std::min<LONG>(box.left, x);
      box.top = std::min<LONG>(box.top, y);
      box.right = std::max<LONG>(box.right, x + 1);
      box.bottom = std::max<LONG>(box.bottom, y + 1);
    }
  }
  if (box.left >= box.right) return;
  // Kept for drawing: text drawn elsewhere only moves by whole pixels.
  glyphs_ = Pixels(box.right - box.left, box.bottom - box.top);
  for (int y = 0; y < glyphs_.height; ++y) {
    for (int x = 0; x < glyphs_.width; ++x) glyphs_.at(x, y) = ink.at(box.left + x, box.top + y);
  }
  OffsetRect(&box, -margin, -margin);
  glyphsAt_ = {box.left, box.top};
  if (shadow_.enabled) {
    // Three box-blur passes spread the shadow three radii past the glyphs.
    int reach = 3 * ShadowRadius();
    RECT shade = box;
    OffsetRect(&shade, shadow_.offsetX, shadow_.offsetY);
    InflateRect(&shade, reach, reach);
    UnionRect(&box, &box, &shade);
  }
  ink_ = box;
  RECT layout{0, 0, layoutBox_.cx, layoutBox_.cy};
  UnionRect(&box, &box, &layout);
  extent_ = {box.right - box.left, box.bottom - box.top};
}

void AALabel::Resize() {
  if (!Handle() || !smoothFont_) return;
  Measure();
  if (autoSize_) {
    SetSize(extent_.cx, extent_.cy);
  } else {
    // The bounds as set, grown by KeepUncut as far as the text needs now.
    SetBounds(designed_.x, designed_.y, designed_.width, designed_.height);
  }
}

void AALabel::KeepUncut(WINDOWPOS& pos) {
  if (!(pos.flags & SWP_NOMOVE)) designed_.x = pos.x, designed_.y = pos.y;
  if (!(pos.flags & SWP_NOSIZE)) designed_.width = pos.cx, designed_.height = pos.cy;
  if (autoSize_) return;
  SIZE least = TextExtent();
  int growX = std::max(0, static_cast<int>(least.cx) - designed_.width);
  int growY = std::max(0, static_cast<int>(least.cy) - designed_.height);
  // Grown from the aligned edge, so the text stays where it was meant to be.
  pos.x = designed_.x - Place(growX, 0, static_cast<int>(alignment_));
  pos.y = designed_.y - Place(growY, 0, static_cast<int>(layout_));
  pos.cx = designed_.width + growX;
  pos.cy = designed_.height + growY;
  pos.flags &= ~static_cast<UINT>(SWP_NOMOVE | SWP_NOSIZE);
}

void AALabel::Draw(Pixels& px) {
  TextLook look = CurrentLook();
  if (look.text.empty()) return;
  int w = px.width, h = px.height;
  if (!(drawn_ == look) || drawnSize_.cx != w || drawnSize_.cy != h) {
    drawn_.reset();
    // Placed as aligned, then moved as far as it takes to keep the ink inside.
    int x = Place(w, layoutBox_.cx, static_cast<int>(alignment_));
    int y = Place(h, layoutBox_.cy, static_cast<int>(layout_));
    x = std::max<int>(-ink_.left, std::min<int>(x, w - ink_.right));
    y = std::max<int>(-ink_.top, std::min<int>(y, h - ink_.bottom));
    // Text drawn white on black gives its coverage; the colours are blended
    // below, so the background shows through the smoothed edges.
    if (measured_ == look && !glyphs_.px.empty()) {
      coverage_ = Pixels(w, h);
      for (int gy = 0; gy < glyphs_.height; ++gy) {
        for (int gx = 0; gx < glyphs_.width; ++gx) {
          int cx = x + glyphsAt_.x + gx, cy = y + glyphsAt_.y + gy;
          if (cx >= 0 && cy >= 0 && cx < w && cy < h) coverage_.at(cx, cy) = glyphs_.at(gx, gy);
        }
      }
    } else {
      Dib mask(w, h);
      if (!mask.IsValid()) return;
      mask.Fill(0);
      {
        ScopedSelect font(mask.Dc(), smoothFont_.Get());
        SetTextColor(mask.Dc(), RGB(255, 255, 255));
        SetBkMode(mask.Dc(), TRANSPARENT);
        RECT r{x, y, x + layoutBox_.cx, y + layoutBox_.cy};
        DrawTextW(mask.Dc(), look.text.c_str(), -1, &r,
                  DT_NOPREFIX | DT_EXPANDTABS | DT_NOCLIP | AlignmentFlag(alignment_));
      }
      coverage_ = mask.Read();
    }
    shade_ = Mask();
    if (shadow_.enabled) {
      shade_ = CoverageOf(coverage_);
      Blur(shade_, ShadowRadius());
    }
    drawn_ = std::move(look);
    drawnSize_ = {w, h};
  }
  if (shadow_.enabled) BlendMask(px, shade_, shadow_.offsetX, shadow_.offsetY, ToPixel(shadow_.color));
  BlendCoverage(px, coverage_, ToPixel(GetFont().color));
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
    case WM_WINDOWPOSCHANGING:
      KeepUncut(*reinterpret_cast<WINDOWPOS*>(lp));
      break;
    default:
      break;
  }
  return PaintedControl::WndProc(msg, wp, lp);
}

}  // namespace tovi::ui

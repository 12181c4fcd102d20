// A label drawn with smoothed text on a transparent background, with an
// optional drop shadow.
#pragma once

#include <optional>
#include <string>

#include "ui/wincontrol.h"

namespace tovi::ui {

enum class Alignment { Left, Center, Right };
enum class VerticalAlignment { Top, Center, Bottom };

struct Shadow {
  bool enabled = false;
  Color color = colors::Black;
  int offsetX = 1;
  int offsetY = 1;
  // Softness, 0 (a sharp copy of the glyphs) to 100 (spread over about a
  // sixteenth of the character height).
  int blur = 0;
};

class AALabel : public PaintedControl {
 public:
  AALabel(Component* owner, WinControl* parent);

  std::wstring Caption() const { return Text(); }
  void SetCaption(const std::wstring& caption) { SetText(caption); }

  // Sized to its text and shadow unless AutoSize is off. Either way nothing
  // of them is cut: glyphs may reach past their advance (bold, overhangs) and
  // the shadow past the glyphs. A fixed size too small for that grows from
  // the aligned edge (a centred label on both sides) for as long as the text
  // needs it; the bounds as set come back once it fits again.
  bool AutoSize() const noexcept { return autoSize_; }
  void SetAutoSize(bool autoSize);
  Alignment GetAlignment() const noexcept { return alignment_; }
  void SetAlignment(Alignment a);
  VerticalAlignment Layout() const noexcept { return layout_; }
  void SetLayout(VerticalAlignment v);
  const Shadow& GetShadow() const noexcept { return shadow_; }
  void SetShadow(const Shadow& shadow);

  // The shadow's blur radius in pixels for the current font.
  int ShadowRadius() const;
  // The least size that shows the whole text with its shadow.
  SIZE TextExtent() const noexcept { return {ink_.right - ink_.left, ink_.bottom - ink_.top}; }

 protected:
  LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void FontChanged() override;

 private:
  // What the measurement and the drawing depend on besides the label's size
  // and the colours: while it stays the same, neither is done again.
  struct TextLook {
    std::wstring text;
    Font font;
    Alignment alignment;
    VerticalAlignment layout;
    Shadow shadow;
    bool operator==(const TextLook& o) const;
  };
  TextLook CurrentLook() const;

  SIZE MeasureText() const;
  void Measure();
  void Resize();
  void KeepUncut(WINDOWPOS& pos);
  void Draw(Pixels& px) override;

  bool autoSize_ = true;
  Alignment alignment_ = Alignment::Left;
  VerticalAlignment layout_ = VerticalAlignment::Top;
  Shadow shadow_;
  win::ScopedGdiObj smoothFont_;
  // From Measure: the text's layout box (advances and line height), where
  // its ink and shadow lie relative to it, and the size that holds both.
  SIZE layoutBox_{};
  RECT ink_{};
  SIZE extent_{};
  // The ink of the measured text (white on black) and where it lies
  // relative to the layout box.
  Pixels glyphs_;
  POINT glyphsAt_{};
  std::optional<TextLook> measured_;
  // The last drawing's text coverage (white on black) and blurred shadow,
  // for a client area of drawnSize_, with the look they were made for.
  std::optional<TextLook> drawn_;
  SIZE drawnSize_{};
  Pixels coverage_;
  Mask shade_;
  // The bounds last set from outside, before any growth.
  struct {
    int x, y, width, height;
  } designed_{};
};

}  // namespace tovi::ui

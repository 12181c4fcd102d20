// A picture from the program's resources, drawn over what lies behind it.
#pragma once

#include <windows.h>

#include "ui/pixels.h"
#include "ui/wincontrol.h"

namespace tovi::ui {

class Image : public PaintedControl {
 public:
  Image(Component* owner, WinControl* parent);

  // A bitmap resource (BITMAP). A 32-bit bitmap with alpha is blended by its
  // alpha; any other is transparent, when Transparent is on, where it has the
  // colour of its bottom-left pixel. Raises an error when the resource is missing.
  void LoadFromResource(HINSTANCE module, const wchar_t* name);
  bool Transparent() const noexcept { return transparent_; }
  void SetTransparent(bool value);
  // Sized to the picture unless AutoSize is off.
  bool AutoSize() const noexcept { return autoSize_; }
  void SetAutoSize(bool value);
  bool Empty() const noexcept { return picture_.px.empty(); }

 protected:
  void Draw(Pixels& px) override;

 private:
  void Prepare();

  Pixels picture_;   // as loaded, straight alpha
  Pixels prepared_;  // premultiplied, transparency applied
  bool hasAlpha_ = false;
  bool transparent_ = true;
  bool autoSize_ = true;
};

}  // namespace tovi::ui

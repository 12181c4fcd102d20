// Windowed controls. Every control of the library is a real window and its
// text is the window text, so screen readers and UI tests read it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/component.h"
#include "ui/graphics.h"

namespace tovi::ui {

class Form;

using NotifyEvent = std::function<void(Object* Sender)>;

enum class Cursor { Default, HandPoint };

class WinControl : public Component {
 public:
  // `parent` is the control whose window holds this one; null for forms.
  WinControl(Component* owner, WinControl* parent);
  ~WinControl() override;

  HWND Handle() const noexcept { return hwnd_; }
  WinControl* Parent() const noexcept { return parent_; }
  // The library's control behind a window, or null.
  static WinControl* FromHandle(HWND hwnd) noexcept;
  // The form that holds this control (itself for a form).
  Form* ParentForm() noexcept;

  std::wstring Text() const;
  void SetText(const std::wstring& text);

  // Relative to the parent's client area (to the screen for top-level forms).
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int left, int top, int width, int height);
  void SetSize(int width, int height);
  int ClientWidth() const;
  int ClientHeight() const;

  // The control's own flag: a visible control on a hidden form is Visible().
  bool Visible() const;
  virtual void SetVisible(bool visible);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const;
  void SetEnabled(bool enabled);

  // A control takes its parent's font, and follows it, until it is given one
  // of its own.
  const Font& GetFont() const noexcept { return font_; }
  void SetFont(const Font& font);
  bool ParentFont() const noexcept { return parentFont_; }
  void SetParentFont(bool parentFont);

  Cursor GetCursor() const noexcept { return cursor_; }
  void SetCursor(Cursor cursor) noexcept { cursor_ = cursor; }

  // Position among the parent's windowed controls when Tab moves the focus:
  // 0 first. Only controls that can take the focus have one; -1 otherwise.
  int TabOrder() const;
  void SetTabOrder(int order);
  bool TabStop() const;
  void SetTabStop(bool tabStop);

  bool Focused() const;
  void SetFocus();
  // Repaints the control (and what it holds).
  void Invalidate();

 protected:
  enum class WindowKind { Library, System };
  struct CreateParams {
    const wchar_t* windowClass;
    WindowKind kind;
    DWORD style;
    DWORD exStyle;
    int width;
    int height;
    bool inTabOrder;
  };
  // Makes the window; the constructor of each concrete control calls it once.
  void CreateHandle(const CreateParams& params);

  // The control's window procedure; what it does not handle goes to
  // DefaultProc. Errors that leave it reach the application's error display.
  virtual LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT DefaultProc(UINT msg, WPARAM wp, LPARAM lp);
  // A notification (WM_COMMAND, WM_NOTIFY) that this control's window sent to
  // its parent, handed back to the control. True when handled.
  virtual bool Notified(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
  virtual void FontChanged() {}
  HFONT FontHandle() const noexcept { return static_cast<HFONT>(hfont_.Get()); }

  // Window class of forms and of the library's own painted controls.
  static const wchar_t* FormWindowClass();
  static const wchar_t* PaintedWindowClass();

 private:
  static LRESULT CALLBACK LibraryProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR ref);
  static void RegisterWindowClasses();
  LRESULT Dispatch(UINT msg, WPARAM wp, LPARAM lp);
  void Attach(HWND hwnd);
  void Detach();
  void ApplyFont(const Font& font);
  void ReorderTabs();

  HWND hwnd_ = nullptr;
  WindowKind kind_ = WindowKind::Library;
  WinControl* parent_;
  std::vector<WinControl*> children_;
  std::vector<WinControl*> tabOrder_;
  int nextChildId_ = 100;  // clear of IDOK..IDCONTINUE, which dialog keys send
  Font font_;
  bool parentFont_ = true;
  win::ScopedGdiObj hfont_;
  Cursor cursor_ = Cursor::Default;
};

// A control that the library paints itself over what lies behind it, with no
// background of its own, the same on the screen and in a print. The parent's
// background is composited in a DIB first, so smoothed edges blend with it.
class PaintedControl : public WinControl {
 public:
  using WinControl::WinControl;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;
  // Draws the control over `px`, which holds what lies behind it (client size).
  virtual void Draw(Pixels& px) = 0;

 private:
  void Paint(HDC dc);
};

}  // namespace tovi::ui

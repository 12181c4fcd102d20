// Standard controls: push button, edit box, progress bar.
#pragma once

#include <string>

#include "ui/wincontrol.h"

namespace tovi::ui {

class Button : public WinControl {
 public:
  Button(Component* owner, WinControl* parent);

  std::wstring Caption() const { return Text(); }
  void SetCaption(const std::wstring& caption) { SetText(caption); }

  // What a click does, whether the user's, a posted BM_CLICK or a call: the
  // modal result goes to the form, then OnClick runs.
  virtual void Click();
  NotifyEvent OnClick;

  int GetModalResult() const noexcept { return modalResult_; }
  void SetModalResult(int result) noexcept { modalResult_ = result; }
  // Enter presses the default button, Esc the cancel button.
  bool Default() const noexcept { return default_; }
  void SetDefault(bool value);
  bool Cancel() const noexcept { return cancel_; }
  void SetCancel(bool value) noexcept { cancel_ = value; }

 protected:
  bool Notified(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

 private:
  int modalResult_ = 0;
  bool default_ = false;
  bool cancel_ = false;
};

// The input-method modes a control can ask for; the names are what the
// published ImeMode property reads as.
enum class ImeMode { Disable, Close, Open, DontCare, SAlpha, Alpha, Hira, SKata, Kata, Chinese, SHanguel, Hanguel };
const wchar_t* ImeModeName(ImeMode mode);

class Edit : public WinControl {
 public:
  Edit(Component* owner, WinControl* parent);

  std::wstring GetText() const { return Text(); }

  // ImeName is the input method (keyboard layout) that the edit box switches
  // to when it gets the focus; ImeMode opens, closes or disables the input
  // method then. Both are published.
  ImeMode GetImeMode() const noexcept { return imeMode_; }
  void SetImeMode(ImeMode mode);
  const std::wstring& ImeName() const noexcept { return imeName_; }
  void SetImeName(const std::wstring& name);

  void SetPasswordChar(wchar_t c);
  void SetReadOnly(bool readOnly);
  NotifyEvent OnChange;

  std::optional<std::wstring> GetPropertyText(std::wstring_view name) const override;
  bool SetPropertyText(std::wstring_view name, const std::wstring& value) override;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;
  bool Notified(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

 private:
  void ApplyIme();

  ImeMode imeMode_ = ImeMode::DontCare;
  std::wstring imeName_;
};

// A progress bar; range 0..100 unless set otherwise.
class ProgressBar : public WinControl {
 public:
  ProgressBar(Component* owner, WinControl* parent);

  int Min() const noexcept { return min_; }
  int Max() const noexcept { return max_; }
  void SetRange(int min, int max);
  int Position() const noexcept { return position_; }
  // Kept within the range.
  void SetPosition(int position);

 private:
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
};

}  // namespace tovi::ui

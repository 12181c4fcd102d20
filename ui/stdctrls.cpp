#include "ui/stdctrls.h"

#include <commctrl.h>
#include <imm.h>

#include <algorithm>

#include "ui/form.h"

namespace tovi::ui {

Button::Button(Component* owner, WinControl* parent) : WinControl(owner, parent) {
  CreateHandle({WC_BUTTONW, WindowKind::System, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 75, 25, true});
}

void Button::Click() {
  if (modalResult_ != 0) {
    if (Form* form = ParentForm()) form->SetModalResult(modalResult_);
  }
  if (OnClick) OnClick(this);
}

void Button::SetDefault(bool value) {
  default_ = value;
  SendMessageW(Handle(), BM_SETSTYLE, value ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

bool Button::Notified(UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
  if (msg != WM_COMMAND || HIWORD(wp) != BN_CLICKED) return false;
  Click();
  result = 0;
  return true;
}

const wchar_t* ImeModeName(ImeMode mode) {
  switch (mode) {
    case ImeMode::Disable: return L"imDisable";
    case ImeMode::Close: return L"imClose";
    case ImeMode::Open: return L"imOpen";
    case ImeMode::DontCare: return L"imDontCare";
    case ImeMode::SAlpha: return L"imSAlpha";
    case ImeMode::Alpha: return L"imAlpha";
    case ImeMode::Hira: return L"imHira";
    case ImeMode::SKata: return L"imSKata";
    case ImeMode::Kata: return L"imKata";
    case ImeMode::Chinese: return L"imChinese";
    case ImeMode::SHanguel: return L"imSHanguel";
    case ImeMode::Hanguel: return L"imHanguel";
  }
  return L"";
}

Edit::Edit(Component* owner, WinControl* parent) : WinControl(owner, parent) {
  CreateHandle({WC_EDITW, WindowKind::System, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 121, 21,
                true});
}

void Edit::SetImeMode(ImeMode mode) {
  bool wasDisabled = imeMode_ == ImeMode::Disable;
  imeMode_ = mode;
  if (mode == ImeMode::Disable) {
    ImmAssociateContextEx(Handle(), nullptr, 0);
  } else if (wasDisabled) {
    ImmAssociateContextEx(Handle(), nullptr, IACE_DEFAULT);
  }
  if (Focused()) ApplyIme();
}

void Edit::SetImeName(const std::wstring& name) {
  imeName_ = name;
  if (Focused()) ApplyIme();
}

void Edit::ApplyIme() {
  if (!imeName_.empty()) {
    HKL layouts[64];
    int n = GetKeyboardLayoutList(64, layouts);
    for (int i = 0; i < n; ++i) {
      wchar_t description[256] = {};
      if (ImmGetDescriptionW(layouts[i], description, 256) && imeName_ == description) {
        ActivateKeyboardLayout(layouts[i], 0);
        break;
      }
    }
  }
  if (imeMode_ == ImeMode::Disable || imeMode_ == ImeMode::DontCare) return;
  struct Context {
    HWND hwnd;
    HIMC imc;
    ~Context() {
      if (imc) ImmReleaseContext(hwnd, imc);
    }
  } context{Handle(), ImmGetContext(Handle())};
  if (context.imc) ImmSetOpenStatus(context.imc, imeMode_ != ImeMode::Close);
}

void Edit::SetPasswordChar(wchar_t c) {
  SendMessageW(Handle(), EM_SETPASSWORDCHAR, c, 0);
  Invalidate();
}

void Edit::SetReadOnly(bool readOnly) { SendMessageW(Handle(), EM_SETREADONLY, readOnly, 0); }

std::optional<std::wstring> Edit::GetPropertyText(std::wstring_view name) const {
  if (name == L"ImeMode") return std::wstring(ImeModeName(imeMode_));
  if (name == L"ImeName") return imeName_;
  return WinControl::GetPropertyText(name);
}

bool Edit::SetPropertyText(std::wstring_view name, const std::wstring& value) {
  if (name != L"ImeName") return WinControl::SetPropertyText(name, value);
  SetImeName(value);
  return true;
}

LRESULT Edit::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SETFOCUS) {
    LRESULT r = WinControl::WndProc(msg, wp, lp);
    ApplyIme();
    return r;
  }
  return WinControl::WndProc(msg, wp, lp);
}

bool Edit::Notified(UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
  if (msg != WM_COMMAND || HIWORD(wp) != EN_CHANGE) return false;
  if (OnChange) OnChange(this);
  result = 0;
  return true;
}

ProgressBar::ProgressBar(Component* owner, WinControl* parent) : WinControl(owner, parent) {
  CreateHandle({PROGRESS_CLASSW, WindowKind::System, WS_VISIBLE, 0, 150, 17, true});
  SetRange(0, 100);
}

void ProgressBar::SetRange(int min, int max) {
  min_ = min;
  max_ = std::max(min, max);
  SendMessageW(Handle(), PBM_SETRANGE32, static_cast<WPARAM>(min_), max_);
  SetPosition(position_);
}

void ProgressBar::SetPosition(int position) {
  position_ = std::clamp(position, min_, max_);
  SendMessageW(Handle(), PBM_SETPOS, static_cast<WPARAM>(position_), 0);
}

}  // namespace tovi::ui

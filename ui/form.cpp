#include "ui/form.h"

#include "base/exception.h"
#include "ui/application.h"
#include "ui/stdctrls.h"

namespace tovi::ui {
namespace {

// Posted by Release: the form frees itself once it gets it. Not from WM_USER:
// dialog messages (DM_GETDEFID is WM_USER+0) and the common controls' own
// live there, and IsDialogMessage sends them to every form.
constexpr UINT kReleaseMessage = WM_APP + 0x100;

constexpr DWORD kFrameBits = WS_POPUP | WS_CHILD | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX |
                             WS_MAXIMIZEBOX | WS_BORDER | WS_DLGFRAME;

DWORD FrameStyle(BorderStyle b) {
  switch (b) {
    case BorderStyle::Sizeable: return WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    case BorderStyle::Dialog: return WS_CAPTION | WS_SYSMENU;
    case BorderStyle::Single: return WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    case BorderStyle::None: return 0;
  }
  return 0;
}

}  // namespace

Form::Form(Component* owner) : WinControl(owner, nullptr) {
  CreateHandle({FormWindowClass(), WindowKind::Library, WS_POPUP | FrameStyle(borderStyle_) | WS_CLIPCHILDREN,
                WS_EX_CONTROLPARENT, 320, 240, false});
  Application& app = App();
  if (Form* main = app.MainForm(); main && app.MainFormOnTaskBar()) {
    SetWindowLongPtrW(Handle(), GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(main->Handle()));
  }
}

Form::~Form() = default;

Form::HandlerScope::HandlerScope(Form* form) noexcept : form_(form), ref_(form) {
  if (form_) ++form_->handlerDepth_;
}

Form::HandlerScope::~HandlerScope() {
  if (!form_ || !ref_.Get()) return;
  if (--form_->handlerDepth_ == 0 && form_->releasePending_) {
    form_->releasePending_ = false;
    delete form_;
  }
}

void Form::AfterConstruction() {
  if (!OnCreate) return;
  HandlerScope scope(this);
  try {
    OnCreate(this);
  } catch (const std::exception& e) {
    App().HandleException(e);
  }
}

void Form::SetClientSize(int width, int height) {
  clientWidth_ = width;
  clientHeight_ = height;
  HWND hwnd = Handle();
  if (!hwnd) return;
  RECT r{0, 0, width, height};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)));
  SetSize(r.right - r.left, r.bottom - r.top);
  // Whatever the frame really measures: correct by what is still missing.
  int dw = width - ClientWidth(), dh = height - ClientHeight();
  if (dw || dh) SetSize(Width() + dw, Height() + dh);
}

void Form::SetColor(Color color) {
  color_ = color;
  brush_.Reset();
  Invalidate();
}

HBRUSH Form::Brush() {
  if (!brush_) brush_.Reset(CreateSolidBrush(ToColorRef(color_)));
  return static_cast<HBRUSH>(brush_.Get());
}

void Form::FillBackground(HDC dc) {
  RECT r{};
  GetClientRect(Handle(), &r);
  FillRect(dc, &r, Brush());
}

void Form::SetBorderStyle(BorderStyle style) {
  borderStyle_ = style;
  ApplyFrame();
}

void Form::SetFormStyle(FormStyle style) {
  formStyle_ = style;
  HWND hwnd = Handle();
  Form* main = App().MainForm();
  HWND frame = style == FormStyle::MDIChild && main && main != this ? main->Handle() : nullptr;
  if (frame) {
    ApplyFrame();
    SetParent(hwnd, frame);
  } else {
    SetParent(hwnd, nullptr);
    ApplyFrame();
  }
}

void Form::ApplyFrame() {
  HWND hwnd = Handle();
  DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)) & ~kFrameBits;
  Form* main = App().MainForm();
  bool child = formStyle_ == FormStyle::MDIChild && main && main != this;
  style |= FrameStyle(borderStyle_) | (child ? (WS_CHILD | WS_CLIPSIBLINGS) : WS_POPUP);
  DWORD ex = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE));
  ex = borderStyle_ == BorderStyle::Dialog ? (ex | WS_EX_DLGMODALFRAME) : (ex & ~WS_EX_DLGMODALFRAME);
  SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>(style));
  SetWindowLongW(hwnd, GWL_EXSTYLE, static_cast<LONG>(ex));
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (clientWidth_ >= 0) SetClientSize(clientWidth_, clientHeight_);
}

void Form::Centre() {
  HWND hwnd = Handle();
  int w = Width(), h = Height();
  int areaW = GetSystemMetrics(SM_CXSCREEN), areaH = GetSystemMetrics(SM_CYSCREEN);
  if (GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD) {
    RECT r{};
    GetClientRect(GetParent(hwnd), &r);
    areaW = r.right;
    areaH = r.bottom;
  }
  SetWindowPos(hwnd, nullptr, (areaW - w) / 2, (areaH - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Form::SetVisible(bool visible) {
  HWND hwnd = Handle();
  if (!hwnd || visible == Visible()) return;
  if (!visible) {
    ShowWindow(hwnd, SW_HIDE);
    return;
  }
  if (position_ == FormPosition::ScreenCenter) Centre();
  HandlerScope scope(this);
  if (OnShow) {
    // The handler pumps messages (it may run a whole installation), and a
    // release handled in there is due when it returns.
    try {
      OnShow(this);
    } catch (const std::exception& e) {
      App().HandleException(e);
    }
    if (releasePending_) return;
  }
  if (Handle()) ShowWindow(hwnd, (GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD) ? SW_SHOW : SW_SHOWNORMAL);
}

void Form::Show() {
  HandlerScope scope(this);
  SetVisible(true);
  if (releasePending_) return;
  HWND hwnd = Handle();
  if (!hwnd) return;
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  if (!(GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD)) SetActiveWindow(hwnd);
}

int Form::ShowModal() {
  if (Visible() || !Enabled() || modal_) throw Exception(L"Cannot make a visible window modal");
  if (GetCapture()) ReleaseCapture();
  // A release from any handler meanwhile frees the form as this returns.
  HandlerScope scope(this);
  ComponentRef self(this);
  modal_ = true;
  modalResult_ = mrNone;
  Application& app = App();
  {
    TaskWindowsDisabled others(Handle());
    Show();
    while (!releasePending_) {
      app.HandleMessage();
      if (!self.Get()) return mrCancel;  // deleted outright by a handler
      if (app.Terminated()) {
        modalResult_ = mrCancel;
      } else if (modalResult_ != mrNone) {
        CloseModal();
      }
      if (modalResult_ != mrNone) break;
    }
    if (modalResult_ == mrNone) modalResult_ = mrCancel;
    // The other windows come back before this one hides, so that one of
    // them, not some other program, becomes active.
  }
  SetVisible(false);
  modal_ = false;
  return modalResult_;
}

void Form::CloseModal() {
  // An error from the close events is shown and the form stays modal: let
  // out of ShowModal, it would leave the form up with its loop gone.
  try {
    if (!CloseQuery()) {
      modalResult_ = mrNone;
      return;
    }
    CloseAction action = CloseAction::Hide;
    if (OnClose) OnClose(this, action);
    if (action == CloseAction::None) modalResult_ = mrNone;
    if (action == CloseAction::Free) Release();
  } catch (const std::exception& e) {
    modalResult_ = mrNone;
    App().HandleException(e);
  }
}

bool Form::CloseQuery() {
  HandlerScope scope(this);
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void Form::Close() {
  if (modal_) {
    modalResult_ = mrCancel;
    return;
  }
  // The close events may wait for work to stop and pump messages meanwhile.
  HandlerScope scope(this);
  if (!CloseQuery()) return;
  CloseAction action = CloseAction::Hide;
  if (OnClose) OnClose(this, action);
  if (action == CloseAction::None) return;
  if (this == App().MainForm()) {
    App().Terminate();
    return;
  }
  if (action == CloseAction::Free) {
    Release();
  } else {
    SetVisible(false);
  }
}

void Form::Release() {
  if (Handle()) PostMessageW(Handle(), kReleaseMessage, 0, 0);
}

WinControl* Form::FocusedChild() const {
  HWND focus = GetFocus();
  return focus && IsChild(Handle(), focus) ? FromHandle(focus) : nullptr;
}

namespace {

struct ButtonSearch {
  bool cancel;
  Button* found = nullptr;
};

BOOL CALLBACK FindButtonProc(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<ButtonSearch*>(lp);
  auto* b = dynamic_cast<Button*>(WinControl::FromHandle(hwnd));
  if (b && IsWindowVisible(hwnd) && IsWindowEnabled(hwnd) && (s->cancel ? b->Cancel() : b->Default())) {
    s->found = b;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

Button* Form::FindButton(bool cancel) const {
  ButtonSearch search{cancel};
  EnumChildWindows(Handle(), &FindButtonProc, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

Button* Form::DefaultButton() const { return FindButton(false); }

Button* Form::CancelButton() const { return FindButton(true); }

LRESULT Form::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      FillBackground(reinterpret_cast<HDC>(wp));
      return 1;
    case WM_PRINTCLIENT:
      FillBackground(reinterpret_cast<HDC>(wp));
      return 0;
    case WM_CTLCOLORBTN:
      SetBkColor(reinterpret_cast<HDC>(wp), ToColorRef(color_));
      return reinterpret_cast<LRESULT>(Brush());
    case WM_CLOSE:
      Close();
      return 0;
    case WM_ACTIVATE: {
      LRESULT r = DefaultProc(msg, wp, lp);
      if (LOWORD(wp) == WA_INACTIVE) {
        if (FocusedChild()) lastFocus_ = GetFocus();
      } else {
        // As a dialog does: the focus goes back where it was, or to the
        // first control that takes it.
        if (!FocusedChild()) {
          HWND target = lastFocus_ && IsChild(Handle(), lastFocus_) && IsWindowVisible(lastFocus_) &&
                                IsWindowEnabled(lastFocus_)
                            ? lastFocus_
                            : GetNextDlgTabItem(Handle(), nullptr, FALSE);
          if (target) ::SetFocus(target);
        }
        if (OnActivate) OnActivate(this);
      }
      return r;
    }
    case DM_GETDEFID: {
      // Enter presses the focused button, else the default button.
      Button* b = dynamic_cast<Button*>(FocusedChild());
      if (!b) b = DefaultButton();
      return b ? MAKELRESULT(GetDlgCtrlID(b->Handle()), DC_HASDEFID) : 0;
    }
    case WM_COMMAND:
      // Esc, and Enter without a default button: sent by dialog navigation
      // with no control behind them.
      if (!FromHandle(reinterpret_cast<HWND>(lp)) && HIWORD(wp) == BN_CLICKED) {
        Button* b = LOWORD(wp) == IDCANCEL ? CancelButton() : LOWORD(wp) == IDOK ? DefaultButton() : nullptr;
        if (b) {
          b->Click();
          return 0;
        }
      }
      break;
    case kReleaseMessage:
      // Handled inside a window procedure's scope: due when that ends.
      releasePending_ = true;
      return 0;
    default:
      break;
  }
  return WinControl::WndProc(msg, wp, lp);
}

}  // namespace tovi::ui

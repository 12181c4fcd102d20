#include "ui/wincontrol.h"

#include <commctrl.h>

#include <algorithm>

#include "base/exception.h"
#include "ui/application.h"
#include "ui/common_controls.h"
#include "ui/form.h"

namespace tovi::ui {
namespace {

const wchar_t kControlProp[] = L"tovi.ui.control";

HINSTANCE ModuleInstance() { return GetModuleHandleW(nullptr); }

}  // namespace

const wchar_t* WinControl::FormWindowClass() { return L"ToviForm"; }
const wchar_t* WinControl::PaintedWindowClass() { return L"ToviPainted"; }

void WinControl::RegisterWindowClasses() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WinControl::LibraryProc;
  wc.hInstance = ModuleInstance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.style = CS_DBLCLKS;
  wc.lpszClassName = PaintedWindowClass();
  RegisterClassExW(&wc);
  wc.hIcon = LoadIconW(ModuleInstance(), L"MAINICON");
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpszClassName = FormWindowClass();
  RegisterClassExW(&wc);
  registered = true;
}

WinControl::WinControl(Component* owner, WinControl* parent) : Component(owner), parent_(parent) {
  if (parent_) {
    parent_->children_.push_back(this);
    font_ = parent_->font_;
  }
}

WinControl::~WinControl() {
  // Owned controls go while their windows still have a parent to leave.
  DestroyComponents();
  for (WinControl* child : children_) child->parent_ = nullptr;
  if (parent_) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    auto& tabs = parent_->tabOrder_;
    tabs.erase(std::remove(tabs.begin(), tabs.end(), this), tabs.end());
  }
  if (hwnd_) {
    HWND hwnd = hwnd_;
    Detach();
    DestroyWindow(hwnd);
  }
}

WinControl* WinControl::FromHandle(HWND hwnd) noexcept {
  return hwnd ? static_cast<WinControl*>(GetPropW(hwnd, kControlProp)) : nullptr;
}

Form* WinControl::ParentForm() noexcept {
  for (WinControl* c = this; c; c = c->parent_) {
    if (auto* f = dynamic_cast<Form*>(c)) return f;
  }
  return nullptr;
}

void WinControl::CreateHandle(const CreateParams& p) {
  RegisterWindowClasses();
  kind_ = p.kind;
  DWORD style = p.style;
  HWND parentWindow = nullptr;
  HMENU id = nullptr;
  if (parent_) {
    style |= WS_CHILD | WS_CLIPSIBLINGS;
    parentWindow = parent_->hwnd_;
    id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(parent_->nextChildId_++));
  }
  // The system's controls are version 6 only once the common controls are
  // in: the first one loads them.
  if (kind_ == WindowKind::System) LoadedCommonControls();
  HWND hwnd = CreateWindowExW(p.exStyle, p.windowClass, L"", style, 0, 0, p.width, p.height, parentWindow, id,
                              ModuleInstance(), this);
  if (!hwnd) throw Exception(L"Cannot create a window of class " + std::wstring(p.windowClass));
  if (kind_ == WindowKind::System) {
    Attach(hwnd);
    LoadedCommonControls().setWindowSubclass(hwnd, &WinControl::SubclassProc, 1, reinterpret_cast<DWORD_PTR>(this));
  }
  ApplyFont(font_);
  if (parent_ && p.inTabOrder) {
    parent_->tabOrder_.push_back(this);
    parent_->ReorderTabs();
  }
}

void WinControl::Attach(HWND hwnd) {
  hwnd_ = hwnd;
  SetPropW(hwnd, kControlProp, this);
}

void WinControl::Detach() {
  if (!hwnd_) return;
  RemovePropW(hwnd_, kControlProp);
  if (kind_ == WindowKind::System) LoadedCommonControls().removeWindowSubclass(hwnd_, &WinControl::SubclassProc, 1);
  hwnd_ = nullptr;
}

LRESULT CALLBACK WinControl::LibraryProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WinControl* c = nullptr;
  if (msg == WM_NCCREATE) {
    c = static_cast<WinControl*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    if (c) c->Attach(hwnd);
  } else {
    c = FromHandle(hwnd);
  }
  return c ? c->Dispatch(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK WinControl::SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  auto* c = reinterpret_cast<WinControl*>(ref);
  return c && c->hwnd_ == hwnd ? c->Dispatch(msg, wp, lp) : LoadedCommonControls().defSubclassProc(hwnd, msg, wp, lp);
}

LRESULT WinControl::Dispatch(UINT msg, WPARAM wp, LPARAM lp) {
  // An error must not unwind through the system's frames: it ends here, at
  // the event that raised it, and the program goes on.
  try {
    // The form is freed no earlier than its controls' handlers return.
    Form::HandlerScope scope(ParentForm());
    return WndProc(msg, wp, lp);
  } catch (const std::exception& e) {
    App().HandleException(e);
  } catch (...) {
    App().HandleException(Exception(L"Unknown error"));
  }
  return 0;
}

LRESULT WinControl::DefaultProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (!hwnd_) return 0;
  return kind_ == WindowKind::System ? LoadedCommonControls().defSubclassProc(hwnd_, msg, wp, lp)
                                     : DefWindowProcW(hwnd_, msg, wp, lp);
}

bool WinControl::Notified(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

LRESULT WinControl::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (WinControl* c = FromHandle(reinterpret_cast<HWND>(lp)); c && c != this) {
        LRESULT r = 0;
        if (c->Notified(msg, wp, lp, r)) return r;
      }
      break;
    case WM_NOTIFY:
      if (WinControl* c = FromHandle(reinterpret_cast<NMHDR*>(lp)->hwndFrom); c && c != this) {
        LRESULT r = 0;
        if (c->Notified(msg, wp, lp, r)) return r;
      }
      break;
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wp) == hwnd_ && LOWORD(lp) == HTCLIENT && cursor_ == Cursor::HandPoint) {
        ::SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_NCDESTROY: {
      LRESULT r = DefaultProc(msg, wp, lp);
      Detach();
      return r;
    }
    default:
      break;
  }
  return DefaultProc(msg, wp, lp);
}

std::wstring WinControl::Text() const {
  if (!hwnd_) return {};
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd_)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd_, text.data(), static_cast<int>(text.size()))));
  return text;
}

void WinControl::SetText(const std::wstring& text) {
  if (hwnd_) SetWindowTextW(hwnd_, text.c_str());
}

namespace {

RECT BoundsInParent(HWND hwnd) {
  RECT r{};
  if (!hwnd) return r;
  GetWindowRect(hwnd, &r);
  if (HWND parent = (GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD) ? GetParent(hwnd) : nullptr) {
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  }
  return r;
}

RECT ClientRectOf(HWND hwnd) {
  RECT r{};
  if (hwnd) GetClientRect(hwnd, &r);
  return r;
}

}  // namespace

int WinControl::Left() const { return BoundsInParent(hwnd_).left; }
int WinControl::Top() const { return BoundsInParent(hwnd_).top; }
int WinControl::Width() const {
  RECT r = BoundsInParent(hwnd_);
  return r.right - r.left;
}
int WinControl::Height() const {
  RECT r = BoundsInParent(hwnd_);
  return r.bottom - r.top;
}
int WinControl::ClientWidth() const { return ClientRectOf(hwnd_).right; }
int WinControl::ClientHeight() const { return ClientRectOf(hwnd_).bottom; }

void WinControl::SetBounds(int left, int top, int width, int height) {
  if (hwnd_) SetWindowPos(hwnd_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void WinControl::SetSize(int width, int height) {
  if (hwnd_) SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
}

bool WinControl::Visible() const { return hwnd_ && (GetWindowLongW(hwnd_, GWL_STYLE) & WS_VISIBLE) != 0; }

void WinControl::SetVisible(bool visible) {
  if (hwnd_) ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE);
}

bool WinControl::Enabled() const { return hwnd_ && IsWindowEnabled(hwnd_); }

void WinControl::SetEnabled(bool enabled) {
  if (hwnd_) EnableWindow(hwnd_, enabled);
}

void WinControl::SetFont(const Font& font) {
  parentFont_ = false;
  ApplyFont(font);
}

void WinControl::SetParentFont(bool parentFont) {
  parentFont_ = parentFont;
  if (parentFont_ && parent_) ApplyFont(parent_->font_);
}

void WinControl::ApplyFont(const Font& font) {
  bool sameFace = hfont_ && font.name == font_.name && font.height == font_.height &&
                  font.charset == font_.charset && font.style == font_.style && font.quality == font_.quality;
  font_ = font;
  if (!sameFace) {
    win::ScopedGdiObj old = std::move(hfont_);
    hfont_ = CreateFontHandle(font_);
    // The old font may be selected by the control until it has the new one.
    if (hwnd_) SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(hfont_.Get()), TRUE);
  }
  FontChanged();
  Invalidate();
  for (WinControl* child : children_) {
    if (child->parentFont_) child->ApplyFont(font_);
  }
}

int WinControl::TabOrder() const {
  if (!parent_) return -1;
  auto& tabs = parent_->tabOrder_;
  auto it = std::find(tabs.begin(), tabs.end(), this);
  return it == tabs.end() ? -1 : static_cast<int>(it - tabs.begin());
}

void WinControl::SetTabOrder(int order) {
  int current = TabOrder();
  if (current < 0) return;
  auto& tabs = parent_->tabOrder_;
  tabs.erase(tabs.begin() + current);
  order = std::clamp(order, 0, static_cast<int>(tabs.size()));
  tabs.insert(tabs.begin() + order, this);
  parent_->ReorderTabs();
}

void WinControl::ReorderTabs() {
  // Dialog navigation walks the children in z-order: the tab order is that.
  HWND after = HWND_TOP;
  for (WinControl* c : tabOrder_) {
    if (!c->hwnd_) continue;
    SetWindowPos(c->hwnd_, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = c->hwnd_;
  }
}

bool WinControl::TabStop() const { return hwnd_ && (GetWindowLongW(hwnd_, GWL_STYLE) & WS_TABSTOP) != 0; }

void WinControl::SetTabStop(bool tabStop) {
  if (!hwnd_) return;
  LONG style = GetWindowLongW(hwnd_, GWL_STYLE);
  SetWindowLongW(hwnd_, GWL_STYLE, tabStop ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
}

bool WinControl::Focused() const { return hwnd_ && GetFocus() == hwnd_; }

void WinControl::SetFocus() {
  if (hwnd_) ::SetFocus(hwnd_);
}

void WinControl::Invalidate() {
  if (hwnd_) RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void PaintedControl::Paint(HDC dc) {
  RECT client{};
  GetClientRect(Handle(), &client);
  if (client.right <= 0 || client.bottom <= 0) return;
  Dib canvas(client.right, client.bottom);
  if (!canvas.IsValid()) return;
  PaintParentBackground(Handle(), canvas.Dc());
  Pixels px = canvas.Read();
  Draw(px);
  canvas.Write(px);
  BitBlt(dc, 0, 0, client.right, client.bottom, canvas.Dc(), 0, 0, SRCCOPY);
}

LRESULT PaintedControl::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(Handle(), &ps);
      Paint(dc);
      EndPaint(Handle(), &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(reinterpret_cast<HDC>(wp));
      return 0;
    default:
      return WinControl::WndProc(msg, wp, lp);
  }
}

}  // namespace tovi::ui

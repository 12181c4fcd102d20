// tovi-barewindow: the least a program does to show a window the size of the
// installer's (client 807 x 355, dialog frame, the installer's background,
// centred): the reference its start-up is measured against. It paints
// nothing but the background and ends when closed. Built twice, as the
// installer is: plain, and with the start-up marks recorded.
#include <windows.h>

#include "base/startup_trace.h"

namespace {

LRESULT CALLBACK BareProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  tovi::StartupMark("entry");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &BareProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = CreateSolidBrush(RGB(164, 209, 255));
  wc.lpszClassName = L"ToviBareWindow";
  if (!RegisterClassExW(&wc)) return 1;

  const DWORD style = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW;
  RECT r{0, 0, 807, 355};
  AdjustWindowRectEx(&r, style, FALSE, exStyle);
  int w = r.right - r.left, h = r.bottom - r.top;
  HWND hwnd = CreateWindowExW(exStyle, wc.lpszClassName, L"bare window", style, (GetSystemMetrics(SM_CXSCREEN) - w) / 2,
                              (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 1;
  tovi::StartupMark("window_created");
  ShowWindow(hwnd, show);
  tovi::StartupMark("shown");
  UpdateWindow(hwnd);
  tovi::StartupMark("painted");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

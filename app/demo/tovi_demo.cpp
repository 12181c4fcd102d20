// A stand-in for the enterprise browser in demonstrations and tests: started,
// it leaves a mark file beside itself (its command line, one line per
// start), then keeps a small window open until it is closed or ended, or
// for two minutes at most.
#include <windows.h>

#include <string>

#include "base/text.h"
#include "base/win/program_path.h"

namespace {

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  std::wstring mark = tovi::ProgramDir() + L"tovi-started.txt";
  HANDLE file = CreateFileW(mark.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    std::string line = tovi::WideToUtf8(GetCommandLineW()) + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"ToviDemoBrowser";
  RegisterClassW(&wc);
  CreateWindowExW(0, wc.lpszClassName, L"企业浏览器（演示）", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
                  instance, nullptr);
  SetTimer(nullptr, 0, 120000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) break;
    DispatchMessageW(&msg);
  }
  return 0;
}

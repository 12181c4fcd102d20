#include "updater/ui/tests/driving.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "base/win/program_path.h"
#include "ui/graphics.h"
#include "ui/tests/png.h"
#include "ui/tests/support.h"

namespace tovi::updater::test {

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

namespace {

std::wstring DriverPath() {
  std::wstring path = L"Z:" + Utf8ToWide(TOVI_UIDRIVER);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return Quoted(path);
}

}  // namespace

Driver::Driver(const std::wstring& args) {
  wchar_t tempDir[MAX_PATH];
  GetTempPathW(MAX_PATH, tempDir);
  GetTempFileNameW(tempDir, L"drv", 0, outFile_);
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  win::ScopedHandle out(
      CreateFileW(outFile_, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.Get();
  si.hStdError = out.Get();
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  // Downloads under Wine take their time: the driver waits as long for its windows.
  std::wstring cmd = DriverPath() + L" --timeout 30000 " + args;
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    process_.Reset(pi.hProcess);
    CloseHandle(pi.hThread);
  }
}

Driver::~Driver() {
  if (process_) TerminateProcess(process_.Get(), 1);
  DeleteFileW(outFile_);
}

int Driver::Finish(std::wstring* output) {
  if (!process_) return -1;
  bool ended = ui::test::PumpUntil([&] { return WaitForSingleObject(process_.Get(), 0) == WAIT_OBJECT_0; }, 40000);
  DWORD code = static_cast<DWORD>(-1);
  if (ended) {
    GetExitCodeProcess(process_.Get(), &code);
  } else {
    TerminateProcess(process_.Get(), 1);
  }
  process_.Reset();
  if (output) {
    std::string bytes;
    win::ScopedHandle in(
        CreateFileW(outFile_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    char buffer[4096];
    DWORD n = 0;
    while (in && ReadFile(in.Get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) bytes.append(buffer, n);
    *output = Utf8ToWide(bytes);
  }
  return ended ? static_cast<int>(code) : -1;
}

int Drive(const std::wstring& args, std::wstring* output) { return Driver(args).Finish(output); }

HWND VisibleTopLevel(const std::wstring& title) {
  HWND hwnd = FindWindowW(nullptr, title.c_str());
  return hwnd && IsWindowVisible(hwnd) ? hwnd : nullptr;
}

namespace {

struct ClassWalk {
  const wchar_t* cls;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectOfClass(HWND child, LPARAM lp) {
  auto* w = reinterpret_cast<ClassWalk*>(lp);
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  if (SameTextAscii(name, w->cls)) w->found.push_back(child);
  return TRUE;
}

}  // namespace

std::vector<HWND> ChildrenOfClass(HWND parent, const wchar_t* cls) {
  ClassWalk walk{cls, {}};
  EnumChildWindows(parent, &CollectOfClass, reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

namespace {

struct Seen {
  HWND except;
  std::vector<std::wstring> titles;
};

BOOL CALLBACK CollectVisible(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<Seen*>(lp);
  if (hwnd == s->except || !IsWindowVisible(hwnd)) return TRUE;
  wchar_t title[256] = {};
  GetWindowTextW(hwnd, title, 256);
  s->titles.push_back(title);
  return TRUE;
}

}  // namespace

std::vector<std::wstring> OtherVisibleWindows(HWND except) {
  Seen seen{except, {}};
  EnumThreadWindows(GetCurrentThreadId(), &CollectVisible, reinterpret_cast<LPARAM>(&seen));
  return seen.titles;
}

bool HasChildText(HWND parent, const std::wstring& text) {
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t t[512] = {};
    GetWindowTextW(child, t, 512);
    if (text == t) return true;
  }
  return false;
}

int SaveScreenshot(HWND hwnd, const std::wstring& name) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  ui::Dib capture(r.right - r.left, r.bottom - r.top);
  {
    ui::ScopedWindowDc screen(nullptr);
    BitBlt(capture.Dc(), 0, 0, capture.Width(), capture.Height(), screen.Get(), r.left, r.top, SRCCOPY);
  }
  ui::Pixels shot = capture.Read();
  std::vector<uint8_t> png = ui::test::EncodePng(shot);
  std::wstring path = ProgramDir() + name;
  if (FILE* file = _wfopen(path.c_str(), L"wb")) {
    fwrite(png.data(), 1, png.size(), file);
    fclose(file);
  }
  return static_cast<int>(std::count_if(shot.px.begin(), shot.px.end(), [](uint32_t p) {
    return ((p >> 16) & 0xFF) < 90 && ((p >> 8) & 0xFF) < 90 && (p & 0xFF) < 90;
  }));
}

}  // namespace tovi::updater::test

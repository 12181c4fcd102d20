#include "ui/tests/support.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/win/scoped.h"
#include "ui/application.h"

namespace tovi::ui::test {

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  // The timer keeps the idle wait from sleeping past the deadline.
  UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
  ULONGLONG end = GetTickCount64() + timeoutMs;
  bool ok = done();
  while (!ok && GetTickCount64() < end) {
    App().HandleMessage();
    ok = done();
  }
  KillTimer(nullptr, timer);
  return ok;
}

namespace {
std::map<UINT_PTR, Every*>& Timers() {
  static std::map<UINT_PTR, Every*> timers;
  return timers;
}
}  // namespace

Every::Every(DWORD periodMs, std::function<bool()> tick) : tick_(std::move(tick)) {
  id_ = SetTimer(nullptr, 0, periodMs, &Every::Fire);
  Timers()[id_] = this;
}

Every::~Every() {
  KillTimer(nullptr, id_);
  Timers().erase(id_);
}

void CALLBACK Every::Fire(HWND, UINT, UINT_PTR id, DWORD) {
  auto it = Timers().find(id);
  if (it == Timers().end() || it->second->finished_) return;
  Every* self = it->second;
  self->finished_ = self->tick_();
}

namespace {

struct BoxSearch {
  const std::wstring* title;
  HWND found = nullptr;
};

BOOL CALLBACK MatchBox(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<BoxSearch*>(lp);
  wchar_t cls[16] = {}, text[256] = {};
  GetClassNameW(hwnd, cls, 16);
  GetWindowTextW(hwnd, text, 256);
  if (IsWindowVisible(hwnd) && std::wstring(cls) == L"#32770" && *s->title == text) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HWND FindMessageBox(const std::wstring& title) {
  BoxSearch search{&title};
  EnumThreadWindows(GetCurrentThreadId(), &MatchBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring MessageBoxText(HWND box) {
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 1024);
  return text;
}

bool CentredOnScreen(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  int dx = (r.left + r.right) - GetSystemMetrics(SM_CXSCREEN);
  int dy = (r.top + r.bottom) - GetSystemMetrics(SM_CYSCREEN);
  return std::abs(dx) <= 2 && std::abs(dy) <= 2;
}

ProcessResult RunPumping(const std::wstring& commandLine, DWORD timeoutMs) {
  ProcessResult result;
  wchar_t tempDir[MAX_PATH], tempFile[MAX_PATH];
  GetTempPathW(MAX_PATH, tempDir);
  GetTempFileNameW(tempDir, L"drv", 0, tempFile);
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  win::ScopedHandle out(CreateFileW(tempFile, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.Get();
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  result.started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != FALSE;
  out.Reset();
  if (result.started) {
    win::ScopedHandle process(pi.hProcess), thread(pi.hThread);
    result.finished = PumpUntil([&] { return WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0; }, timeoutMs);
    if (!result.finished) TerminateProcess(process.Get(), 1);
    GetExitCodeProcess(process.Get(), &result.exitCode);
  }
  win::ScopedHandle in(CreateFileW(tempFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  char buffer[4096];
  DWORD n = 0;
  while (in && ReadFile(in.Get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) result.output.append(buffer, n);
  in.Reset();
  DeleteFileW(tempFile);
  return result;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadAll(const std::wstring& path) {
  std::string data;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return data;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  fclose(f);
  return data;
}

bool WriteAll(const std::wstring& path, const std::string& data) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

}  // namespace tovi::ui::test

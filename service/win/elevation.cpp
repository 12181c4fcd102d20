#include "service/win/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include "base/win/dll.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"

namespace tovi::service {

namespace {

std::wstring Hook() {
  wchar_t value[16] = {};
  DWORD n = GetEnvironmentVariableW(kUnelevatedHook, value, 16);
  return n > 0 && n < 16 ? std::wstring(value, n) : std::wstring();
}

// The shell is loaded when it is needed, as for every other verb.
bool ShellExecuteAs(SHELLEXECUTEINFOW& info, std::wstring& why) {
  win::ScopedModule shell = win::LoadSystemLibrary(L"shell32.dll");
  win::ScopedCoInit com;
  auto shellExecuteEx = win::GetProc<decltype(&ShellExecuteExW)>(shell.Get(), "ShellExecuteExW");
  if (!shellExecuteEx) {
    why = L"shell32: " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  if (shellExecuteEx(&info)) return true;
  why = win::SystemErrorMessage(GetLastError());
  return false;
}

}  // namespace

bool TakesUnelevatedPath(bool elevated) {
  const std::wstring hook = Hook();
  if (hook == L"1" || hook == L"decline") return true;
  if (hook == L"elevated") return false;
  return !elevated;
}

int RelaunchElevated(const std::wstring& program, const std::wstring& params, std::wstring& why) {
  if (Hook() == L"decline") return -1;
  if (!Hook().empty()) SetEnvironmentVariableW(kUnelevatedHook, L"elevated");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteAs(info, why)) {
    if (GetLastError() == ERROR_CANCELLED) return -1;
    return -2;
  }
  win::ScopedHandle process(info.hProcess);
  if (!process) {
    why = L"no process to wait for";
    return -2;
  }
  // This run has no window of its own: it only waits, and answers messages
  // sent to its thread meanwhile.
  HANDLE h = process.Get();
  while (MsgWaitForMultipleObjects(1, &h, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) {
    why = win::SystemErrorMessage(GetLastError());
    return -2;
  }
  return static_cast<int>(code);
}

bool StartAsUser(const std::wstring& program, std::wstring& why) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteAs(info, why);
}

bool StartAsDesktopUser(const std::wstring& program, std::wstring& why) {
  HWND shellWindow = GetShellWindow();
  DWORD shellProcess = 0;
  if (!shellWindow || !GetWindowThreadProcessId(shellWindow, &shellProcess) || shellProcess == 0) {
    why = L"no shell on this desktop";
    return false;
  }
  win::ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcess));
  if (!process) {
    why = L"the shell's process: " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.Get(), TOKEN_DUPLICATE, &rawToken)) {
    why = L"the shell's token: " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  win::ScopedHandle shellToken(rawToken);
  HANDLE rawPrimary = nullptr;
  if (!DuplicateTokenEx(shellToken.Get(),
                        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                            TOKEN_ADJUST_SESSIONID,
                        nullptr, SecurityImpersonation, TokenPrimary, &rawPrimary)) {
    why = L"the shell's token cannot be duplicated: " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  win::ScopedHandle token(rawPrimary);
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // The environment and profile are the user's, not this administrator's.
  if (!CreateProcessWithTokenW(token.Get(), LOGON_WITH_PROFILE, program.c_str(), commandLine.data(),
                               CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &started)) {
    why = win::SystemErrorMessage(GetLastError());
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

}  // namespace tovi::service

#include "setup/processes.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include "base/run_log.h"
#include "base/win/dll.h"
#include "base/win/message_pump.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"

namespace tovi {

void ProcessPendingMessages() {
  MSG msg;
  // WM_QUIT comes back undispatched and is dropped here.
  while (win::PumpMessage(msg)) {
  }
}

void RunElevated(const std::wstring& FileName, const std::wstring& Parameters, HWND Owner) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.hwnd = Owner;
  info.lpVerb = L"runas";
  info.lpFile = FileName.c_str();
  info.lpParameters = Parameters.c_str();
  info.nShow = SW_HIDE;
  // The shell is loaded when it is needed, not with the program: an import
  // would load it (and what it needs) before the window can come up.
  win::ScopedModule shell = win::LoadSystemLibrary(L"shell32.dll");
  // The shell may hand the verb to COM objects of its own; the thread needs
  // an apartment, which the program no longer starts for it.
  win::ScopedCoInit com;
  auto shellExecuteEx = win::GetProc<decltype(&ShellExecuteExW)>(shell.Get(), "ShellExecuteExW");
  if (!shellExecuteEx) win::RaiseLastOSError();
  if (!shellExecuteEx(&info)) win::RaiseLastOSError();
}

bool SnapshotProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    out.push_back({entry.th32ProcessID, entry.szExeFile});
  }
  return true;
}

uint32_t FindProcess(const std::wstring& ExeName) {
  std::vector<ProcessEntry> processes;
  if (!SnapshotProcesses(processes)) return 0;
  return FirstMatchingProcess(processes, ExeName);
}

bool SetPrivilege(HANDLE Token, const std::wstring& PrivilegeName, bool Enable) {
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, PrivilegeName.c_str(), &privileges.Privileges[0].Luid)) return false;
  privileges.Privileges[0].Attributes = Enable ? SE_PRIVILEGE_ENABLED : 0;
  // Success leaves ERROR_NOT_ALL_ASSIGNED when the token lacks the privilege;
  // only a last error of 0 means it really was adjusted.
  SetLastError(ERROR_SUCCESS);
  AdjustTokenPrivileges(Token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
  return GetLastError() == ERROR_SUCCESS;
}

bool EnableDebugPrivilege() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return false;
  win::ScopedHandle token(raw);
  return SetPrivilege(token.Get(), L"SeDebugPrivilege", true);
}

namespace {

uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// The opened process is one that a snapshot taken no earlier than
// `notStartedAfter` saw under `exeName`.
bool StillTheSnapshotsProcess(HANDLE process, uint64_t notStartedAfter, const std::wstring& exeName) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user) || Ticks(created) > notStartedAfter) return false;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return false;
  image.resize(size);
  return KillProcessMatches(image, exeName);
}

}  // namespace

uint64_t SystemTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return Ticks(now);
}

bool KillSnapshotProcesses(const std::vector<ProcessEntry>& snapshot, uint64_t notStartedAfter,
                           const std::wstring& ExeName) {
  return TerminateMatchingProcesses(snapshot, ExeName, [&](uint32_t id) -> std::optional<bool> {
    win::ScopedHandle process(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return false;
    if (!StillTheSnapshotsProcess(process.Get(), notStartedAfter, ExeName)) return std::nullopt;
    const bool ended = TerminateProcess(process.Get(), 0) != FALSE;
    LogLine((ended ? L"ended process " : L"cannot end process ") + std::to_wstring(id) + L" " + ExeName);
    return ended;
  });
}

bool KillProcess(const std::wstring& ExeName) {
  uint64_t before = SystemTimeNow();
  std::vector<ProcessEntry> processes;
  if (!SnapshotProcesses(processes)) return false;
  return KillSnapshotProcesses(processes, before, ExeName);
}

}  // namespace tovi

#include "install/win/tree_guard.h"

#include <windows.h>
// After windows.h, which they build on.
#include <restartmanager.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>

#include "base/run_log.h"
#include "base/win/dll.h"
#include "base/win/scoped.h"
#include "setup/processes.h"
#include "ui/application.h"

namespace tovi {
namespace {

// A process found, and what makes it that process and no later one that
// reuses its id: its start time.
struct Found {
  RunningProgram program;
  uint64_t started = 0;
};
using FoundById = std::map<uint32_t, Found>;

constexpr DWORD kEndWaitMs = 10000;
constexpr int kRounds = 5;

uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

uint64_t StartTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return Ticks(created);
}

std::wstring ImagePath(HANDLE process) {
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return {};
  image.resize(size);
  return image;
}

// The first module of `pid` under `root`; empty when none or the list
// cannot be read (another session's or a protected process).
std::wstring ModuleUnderRoot(DWORD pid, const std::wstring& root) {
  win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
  if (!snapshot) return {};
  MODULEENTRY32W module{};
  module.dwSize = sizeof(module);
  for (BOOL more = Module32FirstW(snapshot.Get(), &module); more; more = Module32NextW(snapshot.Get(), &module)) {
    module.szExePath[MAX_PATH - 1] = L'\0';
    if (PathUnderRoot(module.szExePath, root)) return module.szExePath;
  }
  return {};
}

void AddFromProcessList(const std::wstring& root, FoundById& found) {
  std::vector<ProcessEntry> processes;
  if (!SnapshotProcesses(processes)) return;
  const DWORD self = GetCurrentProcessId();
  for (const ProcessEntry& entry : processes) {
    if (entry.ProcessId == 0 || entry.ProcessId == self || found.count(entry.ProcessId)) continue;
    win::ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.ProcessId));
    if (!process) continue;
    Found f;
    f.program.processId = entry.ProcessId;
    f.program.image = ImagePath(process.Get());
    f.started = StartTime(process.Get());
    if (!PathUnderRoot(f.program.image, root)) {
      f.program.inTree = ModuleUnderRoot(entry.ProcessId, root);
      if (f.program.inTree.empty()) continue;
    }
    if (f.program.image.empty()) f.program.image = entry.ExeFile;
    found[entry.ProcessId] = f;
  }
}

// Every file below `dir`, links not followed.
void FilesBelow(const std::wstring& dir, std::vector<std::wstring>& files) {
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      FilesBelow(dir + L"\\" + name, files);
    else
      files.push_back(dir + L"\\" + name);
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

// Restart Manager also sees files held open and processes whose modules the
// snapshot cannot list. Under Wine it is a stub that finds nothing.
void AddFromRestartManager(const std::wstring& root, FoundById& found) {
  using StartFn = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR[]);
  using EndFn = DWORD(WINAPI*)(DWORD);
  using RegisterFn = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR[], UINT, RM_UNIQUE_PROCESS[], UINT, LPCWSTR[]);
  using GetListFn = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO[], LPDWORD);
  win::ScopedModule dll = win::LoadSystemLibrary(L"rstrtmgr.dll");
  if (!dll) return;
  auto start = win::GetProc<StartFn>(dll.Get(), "RmStartSession");
  auto end = win::GetProc<EndFn>(dll.Get(), "RmEndSession");
  auto registerFiles = win::GetProc<RegisterFn>(dll.Get(), "RmRegisterResources");
  auto getList = win::GetProc<GetListFn>(dll.Get(), "RmGetList");
  if (!start || !end || !registerFiles || !getList) return;

  std::vector<std::wstring> files;
  FilesBelow(root, files);
  if (files.empty()) return;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (start(&session, 0, key) != ERROR_SUCCESS) return;
  struct Session {
    EndFn end;
    DWORD id;
    ~Session() { end(id); }
  } ending{end, session};

  constexpr size_t kBatch = 1000;
  for (size_t at = 0; at < files.size(); at += kBatch) {
    std::vector<LPCWSTR> names;
    for (size_t i = at; i < files.size() && i < at + kBatch; ++i) names.push_back(files[i].c_str());
    if (registerFiles(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) !=
        ERROR_SUCCESS) {
      return;
    }
  }
  std::vector<RM_PROCESS_INFO> list;
  UINT needed = 0, count = 0;
  DWORD reasons = 0;
  DWORD rc = ERROR_MORE_DATA;
  for (int attempt = 0; attempt < 3 && rc == ERROR_MORE_DATA; ++attempt) {
    list.resize(needed + 4);
    count = static_cast<UINT>(list.size());
    rc = getList(session, &needed, &count, list.data(), &reasons);
  }
  if (rc != ERROR_SUCCESS) return;
  const DWORD self = GetCurrentProcessId();
  for (UINT i = 0; i < count && i < list.size(); ++i) {
    // Ending a process Windows cannot run without stops the machine.
    if (list[i].ApplicationType == RmCritical) continue;
    const RM_UNIQUE_PROCESS& id = list[i].Process;
    if (id.dwProcessId == 0 || id.dwProcessId == self || found.count(id.dwProcessId)) continue;
    Found f;
    f.program.processId = id.dwProcessId;
    f.started = Ticks(id.ProcessStartTime);
    win::ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id.dwProcessId));
    if (process) f.program.image = ImagePath(process.Get());
    if (f.program.image.empty()) f.program.image = list[i].strAppName;
    if (!PathUnderRoot(f.program.image, root)) f.program.inTree = root;
    found[id.dwProcessId] = f;
  }
}

FoundById FindRunning(const std::wstring& rootArg) {
  const std::wstring root = TrimRoot(rootArg);
  FoundById found;
  AddFromProcessList(root, found);
  AddFromRestartManager(root, found);
  return found;
}

// Waits for `process` to end until `deadline` (tick count), handling
// messages meanwhile so the window stays alive.
bool WaitForEnd(HANDLE process, ULONGLONG deadline) {
  for (;;) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50));
    MsgWaitForMultipleObjects(1, &process, FALSE, slice, QS_ALLINPUT);
    ProcessPendingMessages();
  }
}

// Windows stops when a process it marks critical ends: such a process is
// never ended, whichever way it was found. (IsProcessCritical: Windows 8.1
// and later; before that Restart Manager's RmCritical is all there is.)
bool Critical(HANDLE process) {
  using IsCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  static const auto isCritical = win::GetProc<IsCriticalFn>(GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical");
  BOOL critical = FALSE;
  return isCritical && isCritical(process, &critical) && critical;
}

// Ends each found process that is still the one found (same id and start
// time, confirmed on the opened handle) and waits for all of them. False
// when one could not be ended or outlives the wait.
bool EndAndWait(const FoundById& found) {
  EnableDebugPrivilege();
  std::vector<win::ScopedHandle> ending;
  bool ok = true;
  for (const auto& [id, f] : found) {
    win::ScopedHandle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!process) {
      // Gone already, or not ours to end.
      if (GetLastError() != ERROR_INVALID_PARAMETER) ok = false;
      continue;
    }
    if (f.started != 0 && StartTime(process.Get()) != f.started) continue;  // the id now names another process
    if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) continue;
    if (Critical(process.Get())) {
      LogLine(L"process " + std::to_wstring(id) + L" " + f.program.image + L" is critical to Windows: not ended");
      ok = false;
      continue;
    }
    if (!TerminateProcess(process.Get(), 1) && WaitForSingleObject(process.Get(), 0) != WAIT_OBJECT_0) {
      LogLine(L"cannot end process " + std::to_wstring(id) + L" " + f.program.image);
      ok = false;
      continue;
    }
    LogLine(L"ended process " + std::to_wstring(id) + L" " + f.program.image +
            (f.program.inTree.empty() ? L"" : L" (it used " + f.program.inTree + L")"));
    ending.push_back(std::move(process));
  }
  ULONGLONG deadline = GetTickCount64() + kEndWaitMs;
  for (auto& process : ending) {
    if (!WaitForEnd(process.Get(), deadline)) ok = false;
  }
  return ok;
}

}  // namespace

std::vector<RunningProgram> ProgramsRunningFrom(const std::wstring& root) {
  std::vector<RunningProgram> programs;
  for (auto& [id, f] : FindRunning(root)) programs.push_back(f.program);
  return programs;
}

TreeClearance ClearTreeForCommit(const std::wstring& root, bool automatic) {
  for (int round = 0; round < kRounds; ++round) {
    FoundById found = FindRunning(root);
    if (found.empty()) return TreeClearance::Clear;
    if (!automatic) {
      std::vector<RunningProgram> programs;
      for (auto& [id, f] : found) programs.push_back(f.program);
      int answer = ui::App().ShowMessageBox(RunningProgramsQuestion(programs), ui::App().Title(),
                                            MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
      if (answer != IDYES) {
        LogLine(L"programs run from the install folder; the user chose not to end them");
        return TreeClearance::Declined;
      }
    }
    if (!EndAndWait(found)) return TreeClearance::Failed;
  }
  // Programs keep coming back.
  return FindRunning(root).empty() ? TreeClearance::Clear : TreeClearance::Failed;
}

}  // namespace tovi

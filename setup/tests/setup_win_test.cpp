// Start-up, processes, privileges and launching against real Windows calls
// and real processes.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/run_log.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "setup/format_settings.h"
#include "setup/processes.h"
#include "setup/startup.h"

namespace tovi {
namespace {

std::wstring StandIn() { return ProgramDir() + L"standin\\tovi.exe"; }

// The bound of a wait for a process to start or end: reached only on
// failure, it fits the emulated 32-bit lane on a loaded machine.
constexpr DWORD kProcessWaitMs = 120000;

struct Child {
  win::ScopedHandle process;
  DWORD id = 0;
};

Child Start(const std::wstring& program) {
  std::wstring cmd = L"\"" + program + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  return {win::ScopedHandle(pi.hProcess), pi.dwProcessId};
}

Child StartStandIn() { return Start(StandIn()); }

bool Running(const Child& c) { return WaitForSingleObject(c.process.Get(), 0) == WAIT_TIMEOUT; }

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(Startup, MakesTheProgramFolderCurrentAndFixesDateTimeTexts) {
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
  SetupStartup();
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  EXPECT_EQ(std::wstring(cwd, n) + L"\\", ProgramDir());

  // The user's locale formats the date its own way; the program does not.
  SYSTEMTIME st{};
  st.wYear = 2021;
  st.wMonth = 9;
  st.wDay = 11;
  st.wHour = 1;
  st.wMinute = 11;
  wchar_t localeDate[80], localeTime[80];
  ASSERT_GT(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, localeDate, 80), 0);
  ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, localeTime, 80), 0);
  EXPECT_NE(std::wstring(localeDate), L"2021-09-11");
  EXPECT_NE(std::wstring(localeTime), L"01:11:00");
  DateTime t{2021, 9, 11, 1, 11, 0};
  EXPECT_EQ(DateToStr(t), L"2021-09-11");
  EXPECT_EQ(TimeToStr(t), L"01:11:00");
}

TEST(Startup, CommandLineAndBitness) {
  EXPECT_EQ(GetCmdParam(0), ProgramPath());
  EXPECT_NE(ProgramPath().find(L"setup_win_test.exe"), std::wstring::npos);
  EXPECT_EQ(GetCmdParam(-1), L"");
  EXPECT_EQ(GetCmdParam(1000), L"");
  EXPECT_TRUE(IsWin64()) << "a 64-bit build runs on 64-bit Windows only";
}

TEST(Processes, FindAndKillEveryCopyOfTheBrowser) {
  ASSERT_EQ(FindProcess(L"tovi.exe"), 0u) << "a tovi.exe is left from elsewhere";
  EXPECT_FALSE(KillProcess(L"tovi.exe")) << "no match gives false";

  Child a = StartStandIn(), b = StartStandIn();
  std::vector<ProcessEntry> snapshot;
  ASSERT_TRUE(SnapshotProcesses(snapshot));
  DWORD first = 0;
  for (const auto& e : snapshot)
    if ((e.ProcessId == a.id || e.ProcessId == b.id) && !first) first = e.ProcessId;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(FindProcess(L"TOVI.EXE"), first);
  EXPECT_EQ(FindProcess(L"tovi.ex"), 0u);

  EXPECT_TRUE(KillProcess(L"Tovi.Exe"));
  HANDLE both[] = {a.process.Get(), b.process.Get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kProcessWaitMs), WAIT_OBJECT_0) << "both copies end";
  EXPECT_EQ(FindProcess(L"tovi.exe"), 0u);
  EXPECT_FALSE(KillProcess(L"tovi.exe"));
}

// Between the snapshot and the termination an id can come to stand for
// another process: the snapshots here name ids that now belong to another
// program and to a copy of the browser started after the snapshot.
TEST(Processes, KillLeavesAnIdThatNoLongerStandsForTheSnapshotsProcess) {
  std::wstring otherProgram = ProgramDir() + L"standin\\other.exe";
  ASSERT_TRUE(CopyFileW(StandIn().c_str(), otherProgram.c_str(), FALSE));
  Child older = StartStandIn(), stranger = Start(otherProgram);
  Sleep(50);  // a clock tick apart on both sides of the snapshot's time
  uint64_t snapshotTime = SystemTimeNow();
  Sleep(50);
  Child newer = StartStandIn();

  std::vector<ProcessEntry> snapshot{{stranger.id, L"tovi.exe"}, {newer.id, L"C:\\tovi\\tovi.exe"}};
  EXPECT_FALSE(KillSnapshotProcesses(snapshot, snapshotTime, L"tovi.exe")) << "nothing attempted";
  snapshot.push_back({older.id, L"tovi.exe"});
  // Which processes it ended, as its log says when it decides: a wrong
  // termination of the others would show in them at no set time.
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring log = std::wstring(temp) + L"tovi-kill-snapshot.log";
  DeleteFileW(log.c_str());
  ASSERT_TRUE(TheRunLog().Open(log));
  EXPECT_TRUE(KillSnapshotProcesses(snapshot, snapshotTime, L"tovi.exe"));
  TheRunLog().Close();
  std::ostringstream text;
  text << std::ifstream(std::filesystem::path(log), std::ios::binary).rdbuf();
  DeleteFileW(log.c_str());
  auto named = [&](DWORD id) { return text.str().find(" process " + std::to_string(id) + " ") != std::string::npos; };
  EXPECT_TRUE(named(older.id)) << text.str();
  EXPECT_FALSE(named(stranger.id)) << "another program under a reused id\n" << text.str();
  EXPECT_FALSE(named(newer.id)) << "a copy started after the snapshot\n" << text.str();
  EXPECT_EQ(WaitForSingleObject(older.process.Get(), kProcessWaitMs), WAIT_OBJECT_0) << "the snapshot's own process ends";
  EXPECT_TRUE(Running(stranger)) << "another program under a reused id";
  EXPECT_TRUE(Running(newer)) << "a copy started after the snapshot";

  for (Child* c : {&stranger, &newer}) {
    TerminateProcess(c->process.Get(), 0);
    WaitForSingleObject(c->process.Get(), kProcessWaitMs);
  }
  DeleteFileW(otherProgram.c_str());
}

TEST(Processes, PrivilegesAreTrueOnlyWhenReallyAdjusted) {
  EXPECT_TRUE(EnableDebugPrivilege()) << "tests run as an administrator";
  HANDLE raw = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw));
  win::ScopedHandle token(raw);
  EXPECT_FALSE(SetPrivilege(token.Get(), L"SeNoSuchPrivilege", true));
  // The token does not hold it: the call succeeds but leaves 1300.
  EXPECT_FALSE(SetPrivilege(token.Get(), L"SeCreateTokenPrivilege", true));
  EXPECT_TRUE(SetPrivilege(token.Get(), L"SeDebugPrivilege", true));

  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
  win::ScopedHandle readOnly(queryOnly);
  EXPECT_FALSE(SetPrivilege(readOnly.Get(), L"SeDebugPrivilege", true));
}

BOOL CALLBACK CountDialogs(HWND hwnd, LPARAM count) {
  wchar_t cls[16];
  if (GetClassNameW(hwnd, cls, 16) && std::wstring(cls) == L"#32770") ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST(Processes, RunElevatedRaisesTheSystemErrorWithoutADialog) {
  try {
    RunElevated(ProgramDir() + L"no-such-program.exe", L"", nullptr);
    FAIL() << "no error raised";
  } catch (const win::EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 2u);
    EXPECT_NE(e.Message().find(L"2"), std::wstring::npos);
    EXPECT_GT(e.Message().size(), 20u) << "carries the system's text: " << e.Message();
  }
  int dialogs = 0;
  EnumWindows(CountDialogs, reinterpret_cast<LPARAM>(&dialogs));
  EXPECT_EQ(dialogs, 0);
}

TEST(Processes, RunElevatedStartsTheProgram) {
  std::wstring marker = ProgramDir() + L"started.marker";
  DeleteFileW(marker.c_str());
  RunElevated(StandIn(), L"--touch \"" + marker + L"\"", nullptr);
  ULONGLONG end = GetTickCount64() + kProcessWaitMs;
  while (!FileExists(marker) && GetTickCount64() < end) Sleep(100);
  EXPECT_TRUE(FileExists(marker));
  DeleteFileW(marker.c_str());
}

std::vector<UINT> g_seen;
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg >= WM_APP) g_seen.push_back(msg);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(Processes, PendingMessagesDropQuitAndDispatchTheRest) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ToviPendingTest";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(hwnd);

  ProcessPendingMessages();  // empty queue: returns at once
  // PostQuitMessage would only raise a flag that Windows hands out after
  // every posted message; posted, the quit lies in front of the last one, so
  // a pump that stops at it leaves that one behind.
  PostMessageW(hwnd, WM_APP + 1, 0, 0);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0));
  PostMessageW(hwnd, WM_APP + 2, 0, 0);
  ProcessPendingMessages();
  EXPECT_EQ(g_seen, (std::vector<UINT>{WM_APP + 1, WM_APP + 2}));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit message was dropped";

  // And the program goes on: the next wait dispatches as before.
  PostMessageW(hwnd, WM_APP + 3, 0, 0);
  ProcessPendingMessages();
  EXPECT_EQ(g_seen.back(), WM_APP + 3u);
  DestroyWindow(hwnd);
}

}  // namespace
}  // namespace tovi

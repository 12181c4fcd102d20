// The run's entry and status under Wine: the message table in both
// languages, the event source registered and removed, the status values
// read back.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "base/exit_codes.h"
#include "fleet/win/report_request.h"
#include "fleet/win/run_record.h"
#include "updater/win/system_platform.h"

namespace tovi::fleet {
namespace {

std::wstring Format(DWORD id, LANGID language, const std::vector<std::wstring>& inserts) {
  std::vector<DWORD_PTR> args;
  for (const std::wstring& s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           GetModuleHandleW(nullptr), id, language, reinterpret_cast<wchar_t*>(&text), 0,
                           reinterpret_cast<va_list*>(args.data()));
  std::wstring out = n ? std::wstring(text, n) : std::wstring();
  LocalFree(text);
  return out;
}

std::wstring ReadText(HKEY root, const wchar_t* key, const wchar_t* name, REGSAM view = 0) {
  wchar_t buf[512] = {};
  DWORD bytes = sizeof buf;
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ | view, &k) != ERROR_SUCCESS) return L"<no key>";
  LONG rc = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &bytes);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::wstring(buf) : L"<none>";
}

TEST(RunEvent, EachExitCodeHasItsEventInBothLanguages) {
  const std::vector<std::wstring> inserts = {L"1.0.3", L"1.0.4", L"2.1.0", L"2.1.1", L"1.0.0",
                                             L"0 (installed)", L"done", L"c:\\tovi\\.tovi\\logs\\tovisetup.log"};
  for (int code = 0; code <= static_cast<int>(ExitCode::ServiceBusy); ++code) {
    DWORD id = EventMessageId(code);
    EXPECT_EQ(id & 0xFFFF, 1000u + static_cast<DWORD>(code)) << code;
    std::wstring en = Format(id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), inserts);
    std::wstring zh = Format(id, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), inserts);
    EXPECT_NE(en.find(L"Browser: 1.0.3 -> 1.0.4"), std::wstring::npos) << code;
    EXPECT_NE(en.find(L"Log: c:\\tovi\\.tovi\\logs\\tovisetup.log"), std::wstring::npos) << code;
    EXPECT_NE(zh.find(L"浏览器：1.0.3 -> 1.0.4"), std::wstring::npos) << code;
    EXPECT_NE(zh.find(L"步骤：done"), std::wstring::npos) << code;
    EXPECT_NE(en, zh);
  }
  EXPECT_EQ(EventType(0), EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(EventType(8), EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(EventType(6), EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(EventType(13), EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(EventMessageId(99), EventMessageId(12));
}

TEST(RunEvent, SourceRegisteredWrittenAndRemoved) {
  const wchar_t key[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ToviSetup";
  ASSERT_EQ(RegisterRunEventSource(L"C:\\tovi\\.tovi\\tovisetup.exe"), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, L"EventMessageFile"), L"C:\\tovi\\.tovi\\tovisetup.exe");
  RunRecord run;
  run.exitCode = 6;
  run.outcome = L"write-failed";
  run.step = L"install";
  run.browserBefore = run.browserAfter = L"1.0.3";
  EXPECT_EQ(WriteRunEvent(run), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(RemoveRunEventSource(), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, L"EventMessageFile"), L"<no key>");
  EXPECT_EQ(RemoveRunEventSource(), ERROR_SUCCESS);  // gone already: nothing to do
}

TEST(UpdateStatus, WrittenEveryRunAndCheckTimeOnlyWhenTheServerWasReached) {
  RunRecord run;
  run.exitCode = 0;
  run.outcome = L"installed";
  run.step = L"done";
  run.browserAfter = L"1.0.4";
  run.runtimeAfter = L"2.1.1";
  run.installer = L"1.0.0";
  run.reachedServer = true;
  run.endUtc = {2026, 12, 4, 17, 11, 3, 0, 0};
  ASSERT_EQ(WriteUpdateStatus(run), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kStatusKey, L"BrowserVersion", kStatusView), L"1.0.4");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kStatusKey, L"LastCheckTime", kStatusView), L"2026-12-17T11:03:00Z");

  run.exitCode = 3;
  run.outcome = L"server-unreachable";
  run.step = L"check";
  run.reachedServer = false;
  run.endUtc.wHour = 12;
  ASSERT_EQ(WriteUpdateStatus(run), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kStatusKey, L"LastOutcome", kStatusView), L"server-unreachable");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kStatusKey, L"LastRunTime", kStatusView), L"2026-12-17T12:03:00Z");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kStatusKey, L"LastCheckTime", kStatusView), L"2026-12-17T11:03:00Z");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStatusKey, 0, KEY_READ | kStatusView, &key), ERROR_SUCCESS);
  DWORD code = 0, bytes = sizeof code;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"LastExitCode", RRF_RT_REG_DWORD, nullptr, &code, &bytes), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(code, 3u);
}

TEST(MachineReportId, MadeOnceRandomAndKept) {
  std::wstring id = MachineReportId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_EQ(MachineReportId(), id);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kUpdateKey, L"MachineId", kStatusView), id);
}

TEST(RunReportPolicy, ZeroTurnsTheReportOff) {
  EXPECT_TRUE(RunReportAllowed());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD off = 0;
  RegSetValueExW(key, L"SendRunReport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
  EXPECT_FALSE(RunReportAllowed());
  DWORD on = 1;
  RegSetValueExW(key, L"SendRunReport", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  EXPECT_TRUE(RunReportAllowed());
  RegDeleteValueW(key, L"SendRunReport");
  RegCloseKey(key);
}

// A server that takes the connection and never answers: the report gives
// up at its limit, long before WinINet's own time-outs (15 and 20 s).
TEST(RunReport, AServerThatNeverAnswersCostsOnlyTheLimit) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // the system completes the handshake; nobody answers
  int size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto url = updater::ParseHttpsUrl("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                        "/app/tovi/report?v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=0",
                                    false);
  ASSERT_TRUE(url);

  using namespace std::chrono;
  auto start = steady_clock::now();
  ReportAnswer answer = SendReport(updater::NewInetConnection(true), *url, milliseconds(2000));
  auto took = duration_cast<milliseconds>(steady_clock::now() - start);
  EXPECT_EQ(answer.kind, ReportAnswer::NoAnswer);
  EXPECT_GE(took.count(), 1900);
  // The limit, the cancel's moment, and room for a loaded machine.
  EXPECT_LT(took.count(), 5000);

  // A port nobody listens on: refused, not waited for.
  closesocket(listener);
  answer = SendReport(updater::NewInetConnection(true), *url, milliseconds(2000));
  EXPECT_EQ(answer.kind, ReportAnswer::Unreachable);
  WSACleanup();
}

}  // namespace
}  // namespace tovi::fleet

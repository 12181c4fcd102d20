// What a desktop keeps of each run for its administrators: one entry in the
// Application log under the source ToviSetup, and the status under
// HKLM\SOFTWARE\Tovi\Update\Status that inventory and detection read.
#pragma once

#include <windows.h>

#include <string>

namespace tovi::fleet {

inline constexpr wchar_t kEventSourceName[] = L"ToviSetup";
// In the 32-bit view, as the Programs and Features entry: the shipped
// installer is 32-bit, and every build writes where it does.
inline constexpr wchar_t kStatusKey[] = L"SOFTWARE\\Tovi\\Update\\Status";
inline constexpr REGSAM kStatusView = KEY_WOW64_32KEY;

struct RunRecord {
  int exitCode = 0;
  std::wstring outcome;  // the outcome's word (fleet/report.h)
  std::wstring step;
  std::wstring browserBefore, browserAfter;  // empty: not installed
  std::wstring runtimeBefore, runtimeAfter;
  std::wstring installer;
  std::wstring logPath;       // empty: the run had no log
  bool reachedServer = false;  // the run asked the distribution server
  SYSTEMTIME endUtc{};
};

// The event's message id (its severity in the top bits): the id the Event
// Viewer shows is 1000 + the exit code.
DWORD EventMessageId(int exitCode);
WORD EventType(int exitCode);

// The source in the Application log, its messages in `messageFile` (the
// program that carries the message table). ERROR_SUCCESS or the error.
LONG RegisterRunEventSource(const std::wstring& messageFile);
LONG RemoveRunEventSource();

// The run's entry. ERROR_SUCCESS or the error.
DWORD WriteRunEvent(const RunRecord& run);

// The status values, written afresh but for LastCheckTime, which a run that
// did not reach the server leaves as it was. Needs administrators' rights.
LONG WriteUpdateStatus(const RunRecord& run);

// "2026-12-17T11:03:00Z"
std::wstring UtcText(const SYSTEMTIME& t);

// The machine's id in the fleet report: 128 random bits made once, as 32
// hex digits, never derived from the host or its users. Kept under
// HKLM\SOFTWARE\Tovi\Update (32-bit view), value MachineId. Empty when it
// can neither be read nor made.
inline constexpr wchar_t kUpdateKey[] = L"SOFTWARE\\Tovi\\Update";
std::wstring MachineReportId();

// False when the policy turns the report off:
// HKLM\SOFTWARE\Policies\Tovi\Update, SendRunReport (REG_DWORD) 0.
inline constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Tovi\\Update";
bool RunReportAllowed();

}  // namespace tovi::fleet

#include "fleet/win/run_record.h"

#include <ntsecapi.h>

#include <cwchar>
#include <vector>

#include "base/exit_codes.h"
#include "fleet/win/messages.h"

namespace tovi::fleet {
namespace {

const wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ToviSetup";

const DWORD kMessageIds[] = {
    MSG_RUN_INSTALLED,       MSG_RUN_NOTHING_TO_DO,   MSG_RUN_USAGE,       MSG_RUN_SERVER_UNREACHABLE,
    MSG_RUN_INFO_REFUSED,    MSG_RUN_PACKAGE_REFUSED, MSG_RUN_WRITE_FAILED, MSG_RUN_PROGRAM_RUNNING,
    MSG_RUN_CANCELLED,       MSG_RUN_NOT_ELEVATED,    MSG_RUN_RELEASE_STALE, MSG_RUN_NEEDS_PERSON,
    MSG_RUN_INTERNAL_ERROR,  MSG_RUN_INSTALL_BUSY,    MSG_RUN_RELEASES_NOT_FRESH, MSG_RUN_PIN_MATCHES_NOTHING,
    MSG_RUN_ELEVATION_DECLINED, MSG_RUN_SERVICE_BUSY};
constexpr int kMessageCount = sizeof kMessageIds / sizeof kMessageIds[0];
// A new exit code needs its event in both languages.
static_assert(kMessageCount == static_cast<int>(ExitCode::ServiceBusy) + 1, "one event message per exit code");

class Key {
 public:
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LONG SetText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LONG SetNumber(HKEY key, const wchar_t* name, DWORD n) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
}

std::wstring OrNone(const std::wstring& v) { return v.empty() ? L"-" : v; }

}  // namespace

DWORD EventMessageId(int exitCode) {
  return exitCode >= 0 && exitCode < kMessageCount ? kMessageIds[exitCode] : MSG_RUN_INTERNAL_ERROR;
}

WORD EventType(int exitCode) {
  if (exitCode == 0 || exitCode == 1) return EVENTLOG_INFORMATION_TYPE;
  // Cancelled, or nothing changed and a later run (or a person) mends it.
  if (exitCode == 8 || exitCode == 13 || exitCode == 15 || exitCode == 16 || exitCode == 17)
    return EVENTLOG_WARNING_TYPE;
  return EVENTLOG_ERROR_TYPE;
}

std::wstring UtcText(const SYSTEMTIME& t) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return text;
}

LONG RegisterRunEventSource(const std::wstring& messageFile) {
  Key key;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = SetText(key.Get(), L"EventMessageFile", messageFile, REG_EXPAND_SZ);
  if (rc == ERROR_SUCCESS) {
    rc = SetNumber(key.Get(), L"TypesSupported", EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
  }
  return rc;
}

LONG RemoveRunEventSource() {
  LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

DWORD WriteRunEvent(const RunRecord& run) {
  HANDLE source = RegisterEventSourceW(nullptr, kEventSourceName);
  if (!source) return GetLastError();
  std::wstring code = std::to_wstring(run.exitCode) + L" (" + run.outcome + L")";
  std::wstring inserts[] = {OrNone(run.browserBefore), OrNone(run.browserAfter), OrNone(run.runtimeBefore),
                            OrNone(run.runtimeAfter),  OrNone(run.installer),    code,
                            OrNone(run.step),          OrNone(run.logPath)};
  const wchar_t* strings[8];
  for (int i = 0; i < 8; ++i) strings[i] = inserts[i].c_str();
  DWORD rc = ReportEventW(source, EventType(run.exitCode), 0, EventMessageId(run.exitCode), nullptr, 8, 0, strings,
                          nullptr)
                 ? ERROR_SUCCESS
                 : GetLastError();
  DeregisterEventSource(source);
  return rc;
}

LONG WriteUpdateStatus(const RunRecord& run) {
  Key key;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStatusKey, 0, nullptr, 0, KEY_SET_VALUE | kStatusView, nullptr,
                            key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::wstring now = UtcText(run.endUtc);
  struct Text {
    const wchar_t* name;
    const std::wstring& value;
  };
  const Text texts[] = {{L"BrowserVersion", run.browserAfter}, {L"RuntimeVersion", run.runtimeAfter},
                        {L"InstallerVersion", run.installer},  {L"LastRunTime", now},
                        {L"LastOutcome", run.outcome},         {L"LastStep", run.step}};
  for (const Text& t : texts) {
    LONG r = SetText(key.Get(), t.name, t.value);
    if (r != ERROR_SUCCESS) rc = r;
  }
  LONG r = SetNumber(key.Get(), L"LastExitCode", static_cast<DWORD>(run.exitCode));
  if (r != ERROR_SUCCESS) rc = r;
  if (run.reachedServer) {
    r = SetText(key.Get(), L"LastCheckTime", now);
    if (r != ERROR_SUCCESS) rc = r;
  }
  return rc;
}

std::wstring MachineReportId() {
  Key key;
  // Read first: a run without administrators' rights can still report
  // with an id an earlier run made.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdateKey, 0, KEY_QUERY_VALUE | kStatusView, key.Out()) == ERROR_SUCCESS) {
    wchar_t text[40] = {};
    DWORD bytes = sizeof text - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key.Get(), L"MachineId", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
            ERROR_SUCCESS &&
        type == REG_SZ && std::wcslen(text) == 32 && std::wcsspn(text, L"0123456789abcdef") == 32) {
      return text;
    }
  }
  unsigned char bits[16];
  if (!RtlGenRandom(bits, sizeof bits)) return L"";
  std::wstring id;
  const wchar_t* hex = L"0123456789abcdef";
  for (unsigned char b : bits) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  Key write;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdateKey, 0, nullptr, 0, KEY_SET_VALUE | kStatusView, nullptr,
                      write.Out(), nullptr) != ERROR_SUCCESS ||
      SetText(write.Get(), L"MachineId", id) != ERROR_SUCCESS) {
    return L"";  // an id not kept would name a new machine every run
  }
  return id;
}

bool RunReportAllowed() {
  DWORD value = 1, bytes = sizeof value;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return true;
  if (RegGetValueW(key.Get(), nullptr, L"SendRunReport", RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS)
    return true;
  return value != 0;
}

}  // namespace tovi::fleet

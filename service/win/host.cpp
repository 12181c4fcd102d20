#include "service/win/host.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/run_log.h"
#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "service/win/pipe_io.h"

namespace tovi::service {

// FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL |
// SYNCHRONIZE: without FILE_APPEND_DATA, which on a pipe is the right to
// create an instance, and so to pose as the service.
const wchar_t* const kPipeSddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00120083;;;IU)";

namespace {

// How long a caller may take to send its request once connected.
constexpr DWORD kRequestMs = 10000;
// How long a write to a caller may take before it is dropped.
constexpr DWORD kReplyMs = 5000;
// The listening instance, the one being read, the one being served.
constexpr DWORD kInstances = 3;

struct State {
  SERVICE_STATUS_HANDLE status = nullptr;
  SERVICE_STATUS current{};
  win::ScopedHandle started;  // ServiceMain has reported the service running
  win::ScopedHandle stopAsked;
  win::ScopedHandle stopped;  // Finish: ServiceMain may return
  win::ScopedHandle requested;
  DWORD dispatchError = 0;
  std::mutex mutex;
  bool taken = false;  // a request is accepted: every later caller is busy
  std::optional<AcceptedRequest> request;
  win::ScopedHandle caller;  // the accepted request's pipe
  std::atomic<bool> callerGone{false};
  int lastPercent = -1;
};
State& S() {
  static State s;
  return s;
}

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  State& s = S();
  s.current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.current.dwCurrentState = state;
  // Stopping is refused while an installation runs: it ends by itself.
  s.current.dwControlsAccepted = state == SERVICE_RUNNING && !s.taken ? SERVICE_ACCEPT_STOP : 0;
  s.current.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.current.dwServiceSpecificExitCode = exitCode;
  s.current.dwWaitHint = state == SERVICE_START_PENDING ? 30000 : 0;
  if (s.status) SetServiceStatus(s.status, &s.current);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  State& s = S();
  if (control == SERVICE_CONTROL_STOP) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.taken) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    SetEvent(s.stopAsked.Get());
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  State& s = S();
  s.status = RegisterServiceCtrlHandlerExW(kServiceName, Control, nullptr);
  if (!s.status) {
    s.dispatchError = GetLastError();
    SetEvent(s.started.Get());
    return;
  }
  Report(SERVICE_RUNNING);
  SetEvent(s.started.Get());
  // The service manager's dispatcher ends once this returns and the status
  // says stopped: the main thread reports that in Finish.
  WaitForSingleObject(s.stopped.Get(), INFINITE);
}

win::ScopedHandle NewInstance(bool first, std::wstring& why) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd, nullptr)) {
    why = L"the pipe's descriptor: " + win::SystemErrorMessage(GetLastError());
    return {};
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // The first instance proves the name is the service's: a pipe of that
  // name made by anyone else first makes it fail, and the service stops.
  win::ScopedHandle pipe(CreateNamedPipeW(
      kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, kInstances, 4096, 4096, 0, &sa));
  DWORD error = GetLastError();
  LocalFree(sd);
  if (!pipe) why = L"the pipe cannot be made: " + win::SystemErrorMessage(error);
  return pipe;
}

// Waits for a caller on `pipe`; false once the service is asked to stop.
bool Connected(HANDLE pipe) {
  win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED o{};
  o.hEvent = event.Get();
  if (ConnectNamedPipe(pipe, &o)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  HANDLE waits[] = {o.hEvent, S().stopAsked.Get(), S().stopped.Get()};
  if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    DWORD n = 0;
    return GetOverlappedResult(pipe, &o, &n, FALSE) != FALSE;
  }
  CancelIoEx(pipe, &o);
  DWORD n = 0;
  GetOverlappedResult(pipe, &o, &n, TRUE);
  return false;
}

// The caller's account, read while impersonating it: the request's text
// must be read first.
std::wstring CallerName(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return L"(unknown: " + win::SystemErrorMessage(GetLastError()) + L")";
  std::wstring name = L"(unknown)";
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    win::ScopedHandle token(raw);
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &size)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
      wchar_t user[256] = {}, domain[256] = {};
      DWORD userSize = 256, domainSize = 256;
      SID_NAME_USE use;
      if (LookupAccountSidW(nullptr, sid, user, &userSize, domain, &domainSize, &use)) {
        name = std::wstring(domain) + L"\\" + user;
      } else {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(sid, &text)) {
          name = text;
          LocalFree(text);
        }
      }
    }
  }
  RevertToSelf();
  return name;
}

void Answer(HANDLE pipe, const Reply& reply) {
  WriteWithin(pipe, ReplyLine(reply), kReplyMs);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
}

// One caller: its one line read within a bound, judged, then refused, told
// busy, or handed to the main thread.
void Serve(win::ScopedHandle pipe) {
  State& s = S();
  std::string line;
  const bool whole = ReadLineWithin(pipe.Get(), line, kMaxRequestBytes + 1, kRequestMs);
  const std::wstring user = CallerName(pipe.Get());
  std::string error;
  std::optional<UpgradeRequest> request;
  DWORD more = 0;
  if (!whole) {
    error = line.size() > kMaxRequestBytes ? "longer than " + std::to_string(kMaxRequestBytes) + " bytes"
                                           : "no whole line within " + std::to_string(kRequestMs / 1000) + " s";
  } else if (PeekNamedPipe(pipe.Get(), nullptr, 0, nullptr, &more, nullptr) && more > 0) {
    error = "more than one line";
  } else {
    request = ParseRequest(line, error);
  }
  if (!request) {
    LogLine(L"update service: request from " + user + L" refused: " + Utf8ToWide(error));
    Answer(pipe.Get(), Reply{ReplyKind::Refused, Utf8ToWide(error), 0});
    return;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.taken) {
    lock.unlock();
    LogLine(L"update service: request from " + user + L" while another is served: told busy, exit code 17");
    Answer(pipe.Get(), Reply{ReplyKind::Busy, L"", 0});
    return;
  }
  s.taken = true;
  Report(SERVICE_RUNNING);  // no longer stoppable
  s.request = AcceptedRequest{*request, user};
  s.caller = std::move(pipe);
  SetEvent(s.requested.Get());
}

// The pipe's thread: a listening instance always exists from the first on,
// so the name never lapses for another to take.
void Listen(win::ScopedHandle first) {
  win::ScopedHandle listening = std::move(first);
  for (;;) {
    if (!Connected(listening.Get())) return;
    std::wstring why;
    win::ScopedHandle next = NewInstance(false, why);
    if (!next) LogLine(L"update service: " + why);
    Serve(std::move(listening));
    if (!next) return;
    listening = std::move(next);
  }
}

void Send(const Reply& reply) {
  State& s = S();
  if (!s.caller || s.callerGone) return;
  if (!WriteWithin(s.caller.Get(), ReplyLine(reply), kReplyMs)) {
    s.callerGone = true;
    LogLine(L"update service: the caller no longer reads; the installation goes on");
  }
}

}  // namespace

bool StartService(std::wstring& why) {
  State& s = S();
  s.started.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.stopAsked.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.stopped.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.requested.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The dispatcher takes its own thread: the main thread keeps the
  // program's start-up and the installation, as in every other run.
  std::thread([] {
    static wchar_t name[] = L"ToviUpdate";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table) && !S().status) {
      S().dispatchError = GetLastError();
      SetEvent(S().started.Get());
    }
  }).detach();
  if (WaitForSingleObject(s.started.Get(), 60000) != WAIT_OBJECT_0 || !s.status) {
    why = L"not started by the service manager" +
          (s.dispatchError ? L": " + win::SystemErrorMessage(s.dispatchError) : std::wstring());
    return false;
  }
  return true;
}

bool OpenPipe(std::wstring& why) {
  win::ScopedHandle first = NewInstance(true, why);
  if (!first) {
    Finish(ERROR_ALREADY_EXISTS);
    return false;
  }
  std::thread(Listen, std::move(first)).detach();
  return true;
}

std::optional<AcceptedRequest> WaitForRequest(unsigned long idleMs) {
  State& s = S();
  HANDLE waits[] = {s.requested.Get(), s.stopAsked.Get()};
  if (WaitForMultipleObjects(2, waits, FALSE, idleMs) != WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A request that came with the stop is served all the same.
    if (!s.taken) {
      s.taken = true;  // from here every caller is told busy until the end
      return std::nullopt;
    }
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.request;
}

void Finish(int exitCode) {
  State& s = S();
  if (s.caller) {
    Send(Reply{ReplyKind::End, L"", exitCode});
    FlushFileBuffers(s.caller.Get());
    DisconnectNamedPipe(s.caller.Get());
    s.caller.Reset();
  }
  Report(SERVICE_STOPPED, static_cast<DWORD>(exitCode));
  SetEvent(s.stopped.Get());
}

bool HasCaller() { return S().caller && !S().callerGone; }

void ReportStep(const std::wstring& text) {
  if (HasCaller()) Send(Reply{ReplyKind::Step, text, 0});
}

void ReportPercent(int percent) {
  State& s = S();
  if (!HasCaller() || percent == s.lastPercent) return;
  s.lastPercent = percent;
  Send(Reply{ReplyKind::Percent, L"", percent});
}

}  // namespace tovi::service

#include "service/win/client.h"

#include <windows.h>

#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "service/win/pipe_io.h"

namespace tovi::service {

namespace {

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

ServiceOutcome Failed(std::wstring why) { return {ServiceAnswer::Failed, 0, std::move(why)}; }
ServiceOutcome Unreachable(std::wstring why) { return {ServiceAnswer::Unreachable, 0, std::move(why)}; }

// The service's process while it runs; 0 otherwise.
DWORD RunningProcess(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size))
    return 0;
  return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

}  // namespace

bool UpdateServicePresent() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return false;
  ScHandle service(OpenServiceW(scm.h, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
  return service.h != nullptr;
}

ServiceOutcome AskUpdateService(const UpgradeRequest& request, const std::function<void(const Reply&)>& onProgress,
                                unsigned long startMs) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return {ServiceAnswer::NoService, 0, L"the service manager: " + win::SystemErrorMessage(GetLastError())};
  ScHandle service(OpenServiceW(scm.h, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service.h) return {ServiceAnswer::NoService, 0, win::SystemErrorMessage(GetLastError())};

  // Started when it is not running; one that stops before this caller
  // reaches its pipe (idle, or serving another) is started again.
  const ULONGLONG deadline = GetTickCount64() + startMs;
  win::ScopedHandle pipe;
  DWORD serverProcess = 0;
  for (;;) {
    if (GetTickCount64() >= deadline) return Unreachable(L"the update service did not answer in time");
    serverProcess = RunningProcess(service.h);
    if (serverProcess == 0) {
      if (!StartServiceW(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return {ServiceAnswer::NoService, 0, win::SystemErrorMessage(error)};
        if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
          return Unreachable(L"the update service cannot be started: " + win::SystemErrorMessage(error));
      }
      Sleep(100);
      continue;
    }
    // Read and write only: an identification token lets the service name
    // the caller in its log without acting as it.
    pipe.Reset(CreateFileW(kPipeName, FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe) break;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(kPipeName, 1000);
    } else {
      Sleep(100);  // the service has not made its pipe yet
    }
  }
  // Anyone could have made a pipe of that name before the service: only the
  // service's own process is told the request and believed.
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.Get(), &server))
    return Unreachable(L"the pipe's server is unknown: " + win::SystemErrorMessage(GetLastError()));
  if (server != serverProcess || server != RunningProcess(service.h))
    return Unreachable(L"the pipe is not the update service's (process " + std::to_wstring(server) + L", the service's " +
                  std::to_wstring(serverProcess) + L")");
  if (!WriteWithin(pipe.Get(), RequestText(request), 10000)) return Unreachable(L"the request cannot be sent");
  for (;;) {
    std::string line;
    // An installation's step can take long (a download): the bound is for a
    // service that stopped answering while its pipe stays open.
    if (!ReadLineWithin(pipe.Get(), line, 4096, 30 * 60 * 1000))
      return Failed(L"the update service broke off without an end");
    line.pop_back();
    std::optional<Reply> reply = ParseReply(line);
    if (!reply) continue;
    switch (reply->kind) {
      case ReplyKind::Step:
      case ReplyKind::Percent:
        if (onProgress) onProgress(*reply);
        break;
      case ReplyKind::End: return {ServiceAnswer::Ended, reply->number, L""};
      case ReplyKind::Busy: return {ServiceAnswer::Busy, 0, L""};
      case ReplyKind::Refused: return {ServiceAnswer::Refused, 0, reply->text};
    }
  }
}

}  // namespace tovi::service

// The ToviUpdate service's side: the process the service manager starts
// (the kept installer copy with /service), its status, and its pipe.
//
// One process serves one installation: it takes the first well-formed
// request, tells every later caller it is busy, reports the installation's
// steps to its caller, and stops once it has ended. Malformed requests are
// refused and logged, and the service waits on for a good one until it has
// been idle for a while.
#pragma once

#include <optional>
#include <string>

#include "service/request.h"

namespace tovi::service {

// The switch the service manager starts the kept copy with; never given by
// a person.
inline constexpr wchar_t kServiceSwitch[] = L"/service";

struct AcceptedRequest {
  UpgradeRequest request;
  std::wstring user;  // the caller, DOMAIN\name, or "(unknown)"
};

// Connects to the service manager (false with `why` when this process was
// not started by it). Once it has returned true the service runs until
// Finish or the end of the process.
bool StartService(std::wstring& why);

// Makes the pipe and takes callers from then on; false with `why` when the
// name is taken (the service then stops).
bool OpenPipe(std::wstring& why);

// The first well-formed request, or empty when none came within `idleMs`
// or the service manager asked the service to stop.
std::optional<AcceptedRequest> WaitForRequest(unsigned long idleMs);

// Sends the caller the installation's end (its exit code) and reports the
// service stopped. The process should end soon after.
void Finish(int exitCode);

// During an installation: its step and extraction percentage for the
// caller. Nothing when no caller waits (or it has gone: the installation
// goes on without it).
bool HasCaller();
void ReportStep(const std::wstring& text);
void ReportPercent(int percent);

// The pipe's descriptor: administrators and SYSTEM full control,
// interactive users read and write the pipe (never make an instance of it),
// network logons denied. Exposed for its test.
extern const wchar_t* const kPipeSddl;

}  // namespace tovi::service

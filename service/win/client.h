// The installer's side of the update service, for a run without
// administrators' rights: start the service, hand it the request, follow
// its replies.
#pragma once

#include <functional>
#include <string>

#include "service/request.h"

namespace tovi::service {

enum class ServiceAnswer {
  NoService,  // none registered (or this account may not start it)
  Ended,      // the installation ended; `exitCode` is its code
  Busy,       // another request is served
  Refused,    // the request was refused (`why`)
  Unreachable,  // the genuine service was never reached: it did not start, or
                // another process holds its pipe (`why`); nothing was asked
  Failed,     // the service broke off after the request (`why`)
};

struct ServiceOutcome {
  ServiceAnswer answer = ServiceAnswer::NoService;
  int exitCode = 0;
  std::wstring why;
};

// Whether ToviUpdate is registered and this account may start it.
bool UpdateServicePresent();

// Starts the service when it is not running, waits up to `startMs` for its
// pipe, proves the pipe is the service's own (its server process is the
// service's), sends `request` and hands every step and percentage to
// `onProgress` until the end. Blocking: call it on a thread of its own
// when a window must stay alive.
ServiceOutcome AskUpdateService(const UpgradeRequest& request, const std::function<void(const Reply&)>& onProgress,
                                unsigned long startMs);

}  // namespace tovi::service

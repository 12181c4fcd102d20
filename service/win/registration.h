// The ToviUpdate service's entry in the service manager: made (or mended)
// with the install's Programs and Features entry, removed with it.
#pragma once

#include <string>

namespace tovi::service {

// Registers `program` (the kept installer copy) as ToviUpdate: LocalSystem,
// started on demand, with the descriptor below. An entry already there is
// set to the same again. False with `why` on a failure.
bool RegisterUpdateService(const std::wstring& program, std::wstring& why);

// Stops the service when it is idle and removes it. True when there is none
// afterwards (or none was there); false with `why` otherwise.
bool RemoveUpdateService(std::wstring& why);

// Administrators and SYSTEM as for any service; interactive users may
// query its configuration and status and start it, nothing else: no stop,
// no change, no reading of its descriptor.
extern const wchar_t* const kServiceSddl;

}  // namespace tovi::service

// Operating-system errors: the last error code with the system's text.
#pragma once

#include <windows.h>

#include <string>

#include "base/exception.h"

namespace tovi::win {

// The system's message text for an error code, without a trailing line break.
std::wstring SystemErrorMessage(DWORD code);

class EOSError : public Exception {
 public:
  explicit EOSError(DWORD code);
  DWORD ErrorCode() const noexcept { return code_; }

 private:
  DWORD code_;
};

// Raises EOSError with the calling thread's last error code.
[[noreturn]] void RaiseLastOSError();

}  // namespace tovi::win

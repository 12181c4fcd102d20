// The desktop shortcut of the current user, through the shell's link object.
// The calling thread must have COM initialised as a single-threaded apartment.
#pragma once

#include <windows.h>

#include <string>

#include "base/exception.h"

namespace tovi {

// A COM call failed; carries its result code.
class EOleSysError : public Exception {
 public:
  explicit EOleSysError(HRESULT code);
  HRESULT ErrorCode() const noexcept { return code_; }

 private:
  HRESULT code_;
};

// True when the process runs as LocalSystem: the desktop shortcut then goes
// to the public desktop.
bool RunsAsLocalSystem();

// The target path of the desktop shortcut `ShortcutName`; empty when there is
// none, it cannot be read or its target is empty. Never raises.
std::wstring GetDesktopShortcutTarget(const std::wstring& ShortcutName);

// Writes the desktop shortcut `ShortcutName` (backslashes removed) to
// `Target` with `Arguments` and the target's folder as working folder, unless
// one to the same target (ASCII case aside) is already there. With `Delete`
// the shortcut is removed instead. Raises EOleSysError only when the shell
// link object cannot be created; every other failure passes silently.
void CreateDesktopShortcut(const std::wstring& Target, const std::wstring& Arguments, const std::wstring& ShortcutName,
                           bool Delete);

}  // namespace tovi

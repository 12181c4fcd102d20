// The desktop shortcut of the current user, through the shell's link object.
// The calling thread must have COM initialised as a single-threaded apartment.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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

// The file CreateDesktopShortcut writes for `ShortcutName` (backslashes
// removed); empty when the shell names no desktop.
std::wstring DesktopShortcutPath(const std::wstring& ShortcutName);

// The target path of the link file at `path`; empty as above.
std::wstring ShortcutTargetAt(const std::wstring& path);

// The desktops an install may have put its shortcut on: the public one,
// this account's, and the `Desktop` folder of every profile the machine
// lists. What a record of shortcuts names elsewhere is not touched.
std::vector<std::wstring> KnownDesktopFolders();

// Writes the desktop shortcut `ShortcutName` (backslashes removed) to
// `Target` with `Arguments` and the target's folder as working folder, unless
// one to the same target (ASCII case aside) is already there. With `Delete`
// the shortcut is removed instead. Raises EOleSysError only when the shell
// link object cannot be created; every other failure passes silently.
void CreateDesktopShortcut(const std::wstring& Target, const std::wstring& Arguments, const std::wstring& ShortcutName,
                           bool Delete);

}  // namespace tovi

// Rules of the desktop shortcut that need no shell: its file name, its
// working folder and whether an existing shortcut is kept. Portable.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// A shortcut name is a file name, never a path: every backslash is removed
// (a\b names the shortcut ab).
std::wstring CleanShortcutName(std::wstring_view name);

// The link file's path on the desktop; the ".lnk" extension is what makes the
// shell treat the file as a shortcut.
std::wstring ShortcutFilePath(std::wstring_view desktopFolder, std::wstring_view name);

// The working folder written into a shortcut: the target's folder up to and
// including its last backslash or colon (c:\tovi\tovi.exe gives c:\tovi\).
std::wstring ShortcutWorkingFolder(std::wstring_view target);

enum class ShortcutAction { Keep, Delete, Write };

// What CreateDesktopShortcut does, given the target the existing shortcut
// reads as (empty when there is none). An existing shortcut to the same
// target, ASCII case aside, is left alone so its position and time survive.
ShortcutAction DecideShortcutAction(std::wstring_view existingTarget, std::wstring_view target, bool remove);

}  // namespace tovi

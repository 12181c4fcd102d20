// Rules of the desktop shortcut that need no shell: its file name, its
// working folder and whether an existing shortcut is kept. Portable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The record of where an install made its shortcut (a desktop of the
// account that ran it, or the public one), so that an uninstall by another
// account still finds it: UTF-8, one full path per line, at most
// kMaxRecordedShortcuts. Adding a path already there (ASCII case aside)
// changes nothing.
inline constexpr std::size_t kMaxRecordedShortcuts = 16;
std::string ShortcutRecordText(std::vector<std::wstring> paths, const std::wstring& added);
// The paths of a record as written above; a record that is not (too long,
// not UTF-8, a CR or NUL, too many lines) gives none.
std::vector<std::wstring> ShortcutRecordPaths(std::string_view text);

// Whether `path` is exactly the shortcut `name` in one of `desktops`: the
// only files an uninstall deletes on the strength of the record. Folders
// compare with ASCII case folded; the name as it is.
bool IsDesktopShortcut(std::wstring_view path, const std::vector<std::wstring>& desktops, std::wstring_view name);

}  // namespace tovi

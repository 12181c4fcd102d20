#include "setup/shortcut_rules.h"

#include "base/text.h"

namespace tovi {

std::wstring CleanShortcutName(std::wstring_view name) { return ReplaceAll(name, L"\\", L""); }

std::wstring ShortcutFilePath(std::wstring_view desktopFolder, std::wstring_view name) {
  std::wstring path(desktopFolder);
  path += L'\\';
  path += name;
  path += L".lnk";
  return path;
}

std::wstring ShortcutWorkingFolder(std::wstring_view target) { return ExtractFileDirPart(target); }

ShortcutAction DecideShortcutAction(std::wstring_view existingTarget, std::wstring_view target, bool remove) {
  if (remove) return ShortcutAction::Delete;
  if (AsciiLowerCase(existingTarget) == AsciiLowerCase(target)) return ShortcutAction::Keep;
  return ShortcutAction::Write;
}

}  // namespace tovi

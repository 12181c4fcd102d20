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

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

std::wstring WithoutTrailingBackslash(std::wstring_view folder) {
  while (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);
  return std::wstring(folder);
}

}  // namespace

std::string ShortcutRecordText(std::vector<std::wstring> paths, const std::wstring& added) {
  bool known = false;
  for (const std::wstring& p : paths) known = known || SameTextAscii(p, added);
  if (!known && !added.empty()) paths.push_back(added);
  // The oldest go first: the newest install's place is the one that counts.
  if (paths.size() > kMaxRecordedShortcuts) paths.erase(paths.begin(), paths.end() - kMaxRecordedShortcuts);
  std::string text;
  for (const std::wstring& p : paths) text += WideToUtf8(p) + "\n";
  return text;
}

std::vector<std::wstring> ShortcutRecordPaths(std::string_view text) {
  if (text.size() > kMaxRecordBytes || !ValidUtf8(text) || text.find('\r') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos || (!text.empty() && text.back() != '\n'))
    return {};
  std::vector<std::wstring> paths;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end > from) paths.push_back(Utf8ToWide(text.substr(from, end - from)));
    from = end + 1;
  }
  if (paths.size() > kMaxRecordedShortcuts) return {};
  return paths;
}

bool IsDesktopShortcut(std::wstring_view path, const std::vector<std::wstring>& desktops, std::wstring_view name) {
  const std::wstring file = std::wstring(name) + L".lnk";
  if (path.size() <= file.size() + 1 || path.substr(path.size() - file.size()) != file ||
      path[path.size() - file.size() - 1] != L'\\')
    return false;
  const std::wstring folder = WithoutTrailingBackslash(path.substr(0, path.size() - file.size() - 1));
  if (folder.empty()) return false;
  for (const std::wstring& desktop : desktops) {
    const std::wstring known = WithoutTrailingBackslash(desktop);
    if (!known.empty() && SameTextAscii(folder, known)) return true;
  }
  return false;
}

}  // namespace tovi

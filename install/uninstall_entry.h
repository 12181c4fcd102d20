// The browser's entry in Programs and Features (the machine's uninstall key):
// what it holds, derived from the record of what is installed. Portable; the
// installer writes it to the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/transaction.h"
#include "install/tree_rules.h"

namespace tovi {

// The key below HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall
// (the 32-bit view): detection rules of distribution tools name it.
inline constexpr wchar_t kUninstallKeyName[] = L"ToviBrowser";

// Where the installer keeps the copy of itself that the entry starts
// (kKeptInstallerName, in the state folder): the running one is often in a
// Downloads folder that the user can change.

struct RegistryValue {
  std::wstring name;
  bool isNumber = false;  // REG_DWORD, else REG_SZ
  std::wstring text;
  std::uint32_t number = 0;
};

struct UninstallEntryInput {
  std::wstring displayName;  // the shortcut's name
  std::wstring publisher;
  std::wstring installDir;   // with a trailing backslash
  std::wstring browserExe;   // its file name in installDir
};

// The values, or none when the record lists no browser (then there is no
// entry). DisplayVersion is the browser's version as the record has it;
// EstimatedSize is every recorded file's bytes in KiB, rounded up.
std::vector<RegistryValue> UninstallEntryValues(const std::vector<InstalledPackage>& record,
                                                const UninstallEntryInput& input);

// The kept installer's path: INSTALLDIR\.tovi\tovisetup.exe.
std::wstring KeptInstallerPath(const std::wstring& installDir);

}  // namespace tovi

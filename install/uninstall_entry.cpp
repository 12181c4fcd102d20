#include "install/uninstall_entry.h"

namespace tovi {

std::wstring KeptInstallerPath(const std::wstring& installDir) {
  return installDir + kStateFolderName + L"\\" + kKeptInstallerName;
}

std::vector<RegistryValue> UninstallEntryValues(const std::vector<InstalledPackage>& record,
                                                const UninstallEntryInput& input) {
  const InstalledPackage* browser = nullptr;
  std::uint64_t bytes = 0;
  for (const InstalledPackage& p : record) {
    if (p.name == L"browser") browser = &p;
    for (const InstalledFile& f : p.files) bytes += f.size;
  }
  if (!browser) return {};
  std::uint64_t kib = (bytes + 1023) / 1024;
  auto text = [](const wchar_t* name, std::wstring value) { return RegistryValue{name, false, std::move(value), 0}; };
  auto number = [](const wchar_t* name, std::uint64_t value) {
    return RegistryValue{name, true, L"", static_cast<std::uint32_t>(value > 0xFFFFFFFFu ? 0xFFFFFFFFu : value)};
  };
  // Quoted: the folder may hold blanks.
  std::wstring command = L"\"" + KeptInstallerPath(input.installDir) + L"\" /uninstall";
  std::vector<RegistryValue> values = {
      text(L"DisplayName", input.displayName),
      text(L"Publisher", input.publisher),
      text(L"InstallLocation", input.installDir),
      text(L"DisplayIcon", input.installDir + input.browserExe + L",0"),
      text(L"UninstallString", command),
      text(L"QuietUninstallString", command + L" /silent"),
      number(L"EstimatedSize", kib),
      number(L"NoModify", 1),
      number(L"NoRepair", 1),
  };
  // An unknown version is left out rather than written empty.
  if (!browser->version.empty()) values.insert(values.begin() + 1, text(L"DisplayVersion", browser->version));
  return values;
}

}  // namespace tovi

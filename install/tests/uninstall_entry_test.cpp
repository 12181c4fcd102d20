// The Programs and Features entry's values, derived from the record.
#include <gtest/gtest.h>

#include "install/uninstall_entry.h"

namespace tovi {
namespace {

const UninstallEntryInput kInput{L"企业浏览器", L"澄远软件", L"c:\\tovi\\", L"tovi.exe"};

const RegistryValue* Find(const std::vector<RegistryValue>& values, const std::wstring& name) {
  for (const RegistryValue& v : values)
    if (v.name == name) return &v;
  return nullptr;
}

TEST(UninstallEntry, FromTheRecord) {
  std::vector<InstalledPackage> record = {
      {L"runtime", L"2.0.1", L"bin", {{"bin/libcef.dll", 2048, {}}, {"bin/a.pak", 1, {}}}, L""},
      {L"browser", L"1.0.3", L"", {{"tovi.exe", 1024, {}}}, L""},
  };
  std::vector<RegistryValue> values = UninstallEntryValues(record, kInput);
  auto text = [&](const wchar_t* name) { return Find(values, name) ? Find(values, name)->text : L"(none)"; };
  EXPECT_EQ(text(L"DisplayName"), L"企业浏览器");
  // The browser's version, not the runtime's.
  EXPECT_EQ(text(L"DisplayVersion"), L"1.0.3");
  EXPECT_EQ(text(L"Publisher"), L"澄远软件");
  EXPECT_EQ(text(L"InstallLocation"), L"c:\\tovi\\");
  EXPECT_EQ(text(L"DisplayIcon"), L"c:\\tovi\\tovi.exe,0");
  EXPECT_EQ(text(L"UninstallString"), L"\"c:\\tovi\\.tovi\\tovisetup.exe\" /uninstall");
  EXPECT_EQ(text(L"QuietUninstallString"), L"\"c:\\tovi\\.tovi\\tovisetup.exe\" /uninstall /silent");
  // Every package's bytes (3073), in KiB rounded up.
  ASSERT_TRUE(Find(values, L"EstimatedSize"));
  EXPECT_TRUE(Find(values, L"EstimatedSize")->isNumber);
  EXPECT_EQ(Find(values, L"EstimatedSize")->number, 4u);

  // No browser recorded: no entry. An unknown version is left out.
  EXPECT_TRUE(UninstallEntryValues({record[0]}, kInput).empty());
  EXPECT_TRUE(UninstallEntryValues({}, kInput).empty());
  record[1].version.clear();
  EXPECT_FALSE(Find(UninstallEntryValues(record, kInput), L"DisplayVersion"));
}

}  // namespace
}  // namespace tovi

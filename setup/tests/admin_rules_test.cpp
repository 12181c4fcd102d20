// The administrators' switches and the Programs and Features entry's values.
#include <gtest/gtest.h>

#include "setup/admin_switches.h"
#include "setup/uninstall_entry.h"

namespace tovi {
namespace {

TEST(AdminSwitches, Table) {
  struct Case {
    std::vector<std::wstring> params;
    bool uninstall, purge;
    std::wstring source;
    bool refused;
  } cases[] = {
      {{}, false, false, L"", false},
      {{L"/tovi=1.0.1", L"/bin=2.0.1"}, false, false, L"", false},
      {{L"/uninstall"}, true, false, L"", false},
      {{L"/UNINSTALL", L"/Purge", L"/silent"}, true, true, L"", false},
      {{L"/source=\\\\srv\\share\\tovi"}, false, false, L"\\\\srv\\share\\tovi", false},
      // The path keeps its case and blanks (quotes are gone by now).
      {{L"/Source=D:\\Release Files"}, false, false, L"D:\\Release Files", false},
      {{L"/source="}, false, false, L"", true},
      {{L"/source=a", L"/source=b"}, false, false, L"b", true},
      {{L"/purge"}, false, true, L"", true},
      {{L"/uninstall", L"/source=x"}, true, false, L"x", true},
      // Near misses are not these switches.
      {{L"/uninstallx", L"/sourcex=1"}, false, false, L"", false},
  };
  for (const Case& c : cases) {
    AdminSwitches s = ParseAdminSwitches(c.params);
    std::wstring line;
    for (const auto& p : c.params) line += p + L" ";
    EXPECT_EQ(s.uninstall, c.uninstall) << line;
    EXPECT_EQ(s.purge, c.purge) << line;
    EXPECT_EQ(s.source, c.source) << line;
    EXPECT_EQ(!s.error.empty(), c.refused) << line;
  }
  EXPECT_TRUE(SilentRequested({L"/uninstall", L"/S"}));
  EXPECT_TRUE(SilentRequested({L"/SILENT"}));
  EXPECT_FALSE(SilentRequested({L"/silently", L"/s=1"}));
}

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

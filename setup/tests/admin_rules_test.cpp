// The administrators' switches.
#include <gtest/gtest.h>

#include "setup/admin_switches.h"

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

}  // namespace
}  // namespace tovi

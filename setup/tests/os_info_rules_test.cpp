// How the operating-system descriptions are joined.
#include <gtest/gtest.h>

#include "setup/os_info_rules.h"

namespace tovi {
namespace {

TEST(OSInfoRules, ProductTextKeepsBothBlanksWhenAPartIsMissing) {
  struct Case {
    const wchar_t* product;
    bool win64;
    const wchar_t* release;
    const wchar_t* text;
  } cases[] = {
      {L"Windows 10 Pro", true, L"2009", L"Windows 10 Pro 64位 2009"},
      {L"Windows 10 Pro", false, L"1809", L"Windows 10 Pro 32位 1809"},
      // Windows 7 has no release id.
      {L"Windows 7 Ultimate", true, L"", L"Windows 7 Ultimate 64位 "},
      {L"", false, L"", L" 32位 "},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinOSProductText(c.product, c.win64, c.release), c.text) << c.text;
}

TEST(OSInfoRules, VersionTextHasFiveFieldsTheLastEmptyWithoutServicePack) {
  EXPECT_EQ(JoinOSVersionText(10, 0, 19045, 2, L""), L"10,0,19045,2,");
  EXPECT_EQ(JoinOSVersionText(6, 1, 7601, 2, L"Service Pack 1"), L"6,1,7601,2,Service Pack 1");
  // Unsigned: a build number with the top bit set is not negative.
  EXPECT_EQ(JoinOSVersionText(6, 0, 0x80001770u, 2, L""), L"6,0,2147489648,2,");
}

}  // namespace
}  // namespace tovi

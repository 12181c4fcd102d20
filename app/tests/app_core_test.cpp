#include <gtest/gtest.h>

#include "app/version_rules.h"

namespace tovi {
namespace {

TEST(VersionNumbers, CompareAsNumbersPartByPart) {
  struct {
    const wchar_t* a;
    const wchar_t* b;
    std::optional<int> expected;
  } cases[] = {
      {L"1.0.0", L"1.0.0", 0},   {L"1.0", L"1.0.0", 0},      {L"1.10.0", L"1.9.9", 1},
      {L"2.0.1", L"2.0.2", -1},  {L"01.2", L"1.2", 0},       {L"10", L"9.99", 1},
      {L"0.0.0", L"0.0.1", -1},  {L"123456789012345678901", L"2", 1},
      {L"", L"1.0", std::nullopt}, {L"1..0", L"1.0", std::nullopt}, {L"1.0a", L"1.0", std::nullopt},
      {L"1.0.", L"1.0", std::nullopt}, {L"x1.0", L"1.0", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(CompareVersionNumbers(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tovi

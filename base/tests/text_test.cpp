#include <gtest/gtest.h>

#include "base/exception.h"
#include "base/text.h"

namespace tovi {
namespace {

TEST(Text, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(Trim(L"  \t企业浏览器安装升级 \r\n"), L"企业浏览器安装升级");
  EXPECT_EQ(Trim(L" \x01 "), L"");
  EXPECT_EQ(Trim(L"a b"), L"a b");
}

TEST(Text, ReplaceAllRemovesEveryOccurrenceWithoutRescanning) {
  EXPECT_EQ(ReplaceAll(L"x/tovi=1.0/tovi=", L"/tovi=", L""), L"x1.0");
  EXPECT_EQ(ReplaceAll(L"/tov/tovi=i=", L"/tovi=", L""), L"/tovi=");
  EXPECT_EQ(ReplaceAll(L"abc", L"", L"z"), L"abc");
}

TEST(Text, PathParts) {
  EXPECT_EQ(ExtractFileNamePart(L"c:\\tovi\\tovi.exe"), L"tovi.exe");
  EXPECT_EQ(ExtractFileDirPart(L"c:\\tovi\\tovi.exe"), L"c:\\tovi\\");
  EXPECT_EQ(ExtractFileDirPart(L"c:tovi.exe"), L"c:");
  EXPECT_EQ(ExtractFileDirPart(L"tovi.exe"), L"");
}

TEST(Text, Utf8RoundTripAndInvalidBytes) {
  const std::wstring wide = L"企业浏览器 a\u00e9\U0001F600";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
  EXPECT_EQ(WideToUtf8(L"企"), "\xE4\xBC\x81");
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\uFFFD\uFFFD") << "overlong forms are refused";
  EXPECT_EQ(Utf8ToWide("\xE4\xBC"), L"\uFFFD\uFFFD") << "a cut sequence";
}

TEST(Text, ErrorMessagesOfAnyException) {
  EXPECT_EQ(ErrorMessageOf(Exception(L"安装失败")), L"安装失败");
  EXPECT_EQ(ErrorMessageOf(std::runtime_error("disk full")), L"disk full");
}

}  // namespace
}  // namespace tovi

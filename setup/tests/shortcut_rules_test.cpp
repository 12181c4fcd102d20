// Desktop shortcut rules that need no shell: name, file path, working folder
// and whether an existing shortcut is kept, replaced or deleted.
#include <gtest/gtest.h>

#include "base/text.h"
#include "setup/shortcut_rules.h"

namespace tovi {
namespace {

TEST(ShortcutRules, NameLosesEveryBackslashAndGetsTheLinkExtension) {
  struct Case {
    const wchar_t* name;
    const wchar_t* cleaned;
  } cases[] = {
      {L"企业浏览器", L"企业浏览器"},
      {L"a\\b", L"ab"},
      {L"\\\\server\\share\\", L"servershare"},
      {L"\\", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanShortcutName(c.name), c.cleaned) << c.name;
  EXPECT_EQ(ShortcutFilePath(L"C:\\users\\u\\Desktop", L"企业浏览器"), L"C:\\users\\u\\Desktop\\企业浏览器.lnk");
}

TEST(ShortcutRules, WorkingFolderRunsToTheLastBackslashOrColon) {
  struct Case {
    const wchar_t* target;
    const wchar_t* folder;
  } cases[] = {
      {L"c:\\tovi\\tovi.exe", L"c:\\tovi\\"},
      {L"c:tovi.exe", L"c:"},
      {L"\\\\server\\share\\tovi.exe", L"\\\\server\\share\\"},
      {L"tovi.exe", L""},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortcutWorkingFolder(c.target), c.folder) << c.target;
}

TEST(ShortcutRules, KeepsOnlyTheSameTargetWithAsciiCaseFolding) {
  using A = ShortcutAction;
  struct Case {
    const wchar_t* existing;
    const wchar_t* target;
    bool remove;
    A action;
  } cases[] = {
      {L"", L"c:\\tovi\\tovi.exe", false, A::Write},
      {L"C:\\TOVI\\tovi.exe", L"c:\\tovi\\tovi.exe", false, A::Keep},
      {L"c:\\tovi\\tovi.exe", L"c:\\tovi\\tovi.exe", false, A::Keep},
      {L"c:\\old\\tovi.exe", L"c:\\tovi\\tovi.exe", false, A::Write},
      // Only A-Z fold: other letters that differ in case are another target.
      {L"c:\\企业\\É.exe", L"c:\\企业\\é.exe", false, A::Write},
      {L"c:\\tovi\\tovi.exe", L"c:\\tovi\\tovi.exe", true, A::Delete},
      {L"", L"c:\\tovi\\tovi.exe", true, A::Delete},
      // Nothing there and nothing to point to: there is nothing to write.
      {L"", L"", false, A::Keep},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecideShortcutAction(c.existing, c.target, c.remove), c.action)
        << "existing " << c.existing << ", target " << c.target << ", remove " << c.remove;
}

// Where installs made the shortcut, read back strictly: an uninstall deletes
// nothing else on the strength of this file.
TEST(ShortcutRules, RecordOfPlacesIsReadBackStrictly) {
  const std::wstring user = L"C:\\Users\\u\\Desktop\\企业浏览器.lnk";
  const std::wstring pub = L"C:\\Users\\Public\\Desktop\\企业浏览器.lnk";
  std::string text = ShortcutRecordText({}, user);
  text = ShortcutRecordText(ShortcutRecordPaths(text), pub);
  text = ShortcutRecordText(ShortcutRecordPaths(text), L"c:\\users\\U\\desktop\\企业浏览器.lnk");
  EXPECT_EQ(ShortcutRecordPaths(text), (std::vector<std::wstring>{user, pub}));
  std::vector<std::wstring> many;
  for (int i = 0; i < 20; ++i) many.push_back(L"C:\\d" + std::to_wstring(i) + L"\\企业浏览器.lnk");
  auto kept = ShortcutRecordPaths(ShortcutRecordText(many, user));
  ASSERT_EQ(kept.size(), kMaxRecordedShortcuts);
  EXPECT_EQ(kept.back(), user);
  using namespace std::string_view_literals;
  for (std::string_view bad : {"C:\\a.lnk"sv, "C:\\a.lnk\r\n"sv, "C:\\a\0.lnk\n"sv, "C:\\\xff.lnk\n"sv})
    EXPECT_TRUE(ShortcutRecordPaths(bad).empty()) << bad;

  const std::vector<std::wstring> desktops = {L"C:\\Users\\Public\\Desktop", L"C:\\Users\\u\\Desktop\\"};
  struct Case {
    const wchar_t* path;
    bool deletable;
  } cases[] = {
      {L"C:\\Users\\u\\Desktop\\企业浏览器.lnk", true},
      {L"c:\\users\\PUBLIC\\desktop\\企业浏览器.lnk", true},
      {L"C:\\Users\\u\\Desktop\\其他.lnk", false},
      {L"C:\\Users\\u\\Desktop\\企业浏览器.lnk.bak", false},
      {L"C:\\Users\\u\\Desktop\\sub\\企业浏览器.lnk", false},
      {L"C:\\Users\\u\\Desktop\\..\\..\\..\\Windows\\企业浏览器.lnk", false},
      {L"C:\\Users\\v\\Desktop\\企业浏览器.lnk", false},
      {L"企业浏览器.lnk", false},
      {L"\\企业浏览器.lnk", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsDesktopShortcut(c.path, desktops, L"企业浏览器"), c.deletable) << WideToUtf8(c.path);
}

}  // namespace
}  // namespace tovi

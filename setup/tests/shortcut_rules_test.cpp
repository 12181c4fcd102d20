// Desktop shortcut rules that need no shell: name, file path, working folder
// and whether an existing shortcut is kept, replaced or deleted.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovi

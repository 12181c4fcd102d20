// Portable rules of the setup library: command-line splitting, name matching,
// the termination result, date and time texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "setup/cmdline.h"
#include "setup/format_settings.h"
#include "setup/process_rules.h"
#include "setup/switches.h"

namespace tovi {
namespace {

TEST(Switches, ReadsWhatARunIsAskedToDo) {
  struct Case {
    std::vector<std::wstring> params;
    bool silent, automatic;
    const wchar_t* log;
    const wchar_t* browser;
    const wchar_t* runtime;
    bool usage;
  } cases[] = {
      {{}, false, false, L"", L"", L"", false},
      // The browser's own upgrade, positional as ever.
      {{L"/tovi=1.0.3", L"/bin=2.0.1"}, false, true, L"", L"1.0.3", L"2.0.1", false},
      {{L"/bin=2.0.1", L"/tovi=1.0.3"}, false, true, L"", L"", L"", false},
      // Any first parameter still starts the window's installation by itself.
      {{L"whatever"}, false, true, L"", L"", L"", false},
      // /log= stands anywhere and is not the first parameter of old.
      {{L"/log=c:\\x y\\a.log"}, false, false, L"c:\\x y\\a.log", L"", L"", false},
      {{L"/LOG=a.log", L"/tovi=1.0.3"}, false, true, L"a.log", L"1.0.3", L"", false},
      {{L"/log="}, false, false, L"", L"", L"", true},
      {{L"/log=a", L"/log=b"}, false, false, L"b", L"", L"", true},
      // Unattended: any order, and nothing unknown.
      {{L"/silent"}, true, true, L"", L"", L"", false},
      {{L"/S", L"/bin=2.0.0", L"/log=c:\\l.log", L"/tovi=1.0.0"}, true, true, L"c:\\l.log", L"1.0.0", L"2.0.0", false},
      {{L"/tovi=1.0.0", L"/SILENT"}, true, true, L"", L"1.0.0", L"", false},
      {{L"/silent", L"/quiet"}, true, true, L"", L"", L"", true},
      {{L"/silent", L"/tovi=1", L"/tovi=2"}, true, true, L"", L"2", L"", true},
      // The administrators' switches are read by their own parser: neither a
      // first parameter of old nor unknown when unattended.
      {{L"/source=d:\\rel"}, false, false, L"", L"", L"", false},
      {{L"/SOURCE=d:\\rel", L"/tovi=1.0.3"}, false, true, L"", L"1.0.3", L"", false},
      {{L"/uninstall", L"/purge"}, false, false, L"", L"", L"", false},
      {{L"/S", L"/uninstall", L"/log=u.log"}, true, true, L"u.log", L"", L"", false},
  };
  for (const auto& c : cases) {
    std::wstring line;
    for (const auto& p : c.params) line += p + L" ";
    Switches s = ParseSwitches(c.params);
    EXPECT_EQ(s.silent, c.silent) << line;
    EXPECT_EQ(s.automatic, c.automatic) << line;
    EXPECT_EQ(s.logPath, c.log) << line;
    EXPECT_EQ(s.browserVersion, c.browser) << line;
    EXPECT_EQ(s.runtimeVersion, c.runtime) << line;
    EXPECT_EQ(!s.error.empty(), c.usage) << line << s.error;
  }
  // Every switch and the name before its "=" in any case; values keep theirs.
  const std::vector<std::wstring> anyCase[] = {
      {L"/silent", L"/tovi=1.0.3b", L"/bin=2.0.1B", L"/log=C:\\Logs\\A.log"},
      {L"/SILENT", L"/TOVI=1.0.3b", L"/BIN=2.0.1B", L"/LOG=C:\\Logs\\A.log"},
      {L"/Silent", L"/Tovi=1.0.3b", L"/Bin=2.0.1B", L"/Log=C:\\Logs\\A.log"},
      {L"/s", L"/tOvI=1.0.3b", L"/bIN=2.0.1B", L"/lOg=C:\\Logs\\A.log"},
  };
  for (const auto& params : anyCase) {
    Switches s = ParseSwitches(params);
    EXPECT_TRUE(s.error.empty()) << WideToUtf8(params[1]) << ": " << WideToUtf8(s.error);
    EXPECT_TRUE(s.silent);
    EXPECT_EQ(s.browserVersion, L"1.0.3b");
    EXPECT_EQ(s.runtimeVersion, L"2.0.1B");
    EXPECT_EQ(s.logPath, L"C:\\Logs\\A.log");
  }
  // The window's reading of old: every occurrence in the first and second
  // parameter goes, in any case too.
  struct Window {
    std::vector<std::wstring> params;
    const wchar_t* browser;
    const wchar_t* runtime;
  } window[] = {
      {{L"/TOVI=1.0", L"/BIN=2.0"}, L"1.0", L"2.0"},
      {{L"x/Tovi=1.0/tovi=", L"/Bin=2"}, L"x1.0", L"2"},
      {{L"/bin=2.0.1", L"/tovi=1.0.3"}, L"", L""},
  };
  for (const Window& w : window) {
    Switches s = ParseSwitches(w.params);
    EXPECT_TRUE(s.automatic);
    EXPECT_EQ(s.browserVersion, w.browser) << WideToUtf8(w.params[0]);
    EXPECT_EQ(s.runtimeVersion, w.runtime) << WideToUtf8(w.params[1]);
  }
  // An uninstall's log cannot be in the tree it removes.
  EXPECT_TRUE(ParseSwitches({L"/S", L"/Uninstall"}).uninstall);
  EXPECT_FALSE(ParseSwitches({L"/uninstall.exe"}).uninstall);
  // /status reports and changes nothing: never a first parameter that
  // starts an installation by itself, nor refused beside /silent.
  struct Status {
    std::vector<std::wstring> params;
    bool status;
    const wchar_t* path;
    bool refused;
  } status[] = {
      {{L"/status"}, true, L"", false},
      {{L"/Status=C:\r.txt", L"/silent"}, true, L"C:\r.txt", false},
      {{L"/status="}, true, L"", true},
      {{L"/status", L"/status=C:\r.txt"}, true, L"C:\r.txt", true},
  };
  for (const Status& c : status) {
    Switches s = ParseSwitches(c.params);
    EXPECT_EQ(s.status, c.status) << WideToUtf8(c.params[0]);
    EXPECT_EQ(s.statusPath, c.path) << WideToUtf8(c.params[0]);
    EXPECT_EQ(!s.error.empty(), c.refused) << WideToUtf8(c.params[0]);
    EXPECT_FALSE(s.automatic && !s.silent) << WideToUtf8(c.params[0]);
  }
}

TEST(CommandLine, SplitsTheInstallersWay) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> params;
  } cases[] = {
      {L"", {}},
      {L"   \t ", {}},
      {L"setup.exe", {L"setup.exe"}},
      {L"\"C:\\Program Files\\setup.exe\" /tovi=1.0.1 /bin=2.0.1",
       {L"C:\\Program Files\\setup.exe", L"/tovi=1.0.1", L"/bin=2.0.1"}},
      // Tabs and runs of blanks separate like a single blank.
      {L"a\t\tb  \t c", {L"a", L"b", L"c"}},
      // A quote mid-word opens a stretch; the quotes are dropped.
      {L"x /tovi=\"1.0 beta\"z y", {L"x", L"/tovi=1.0 betaz", L"y"}},
      {L"x a\"b\"c", {L"x", L"abc"}},
      // Empty quotes form an empty parameter of their own.
      {L"x \"\" y", {L"x", L"", L"y"}},
      // No backslash escapes: a quoted folder keeps its trailing backslash.
      {L"x \"c:\\tovi\\\" y", {L"x", L"c:\\tovi\\", L"y"}},
      {L"x \\\"a b\\\"", {L"x", L"\\a b\\"}},
      // An unclosed quote runs to the end.
      {L"x \"a b", {L"x", L"a b"}},
      {L"x 企业 浏览器", {L"x", L"企业", L"浏览器"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.params) << c.line;
}

TEST(CommandLine, MissingAndNegativeIndexesGiveEmptyText) {
  const wchar_t* line = L"setup.exe /tovi=1.0.3";
  EXPECT_EQ(CommandLineParamAt(line, 1), L"/tovi=1.0.3");
  EXPECT_EQ(CommandLineParamAt(line, 2), L"");
  EXPECT_EQ(CommandLineParamAt(line, 100), L"");
  EXPECT_EQ(CommandLineParamAt(line, -1), L"");
  EXPECT_EQ(CommandLineParamAt(L"setup.exe", 1), L"");
}

TEST(ProcessNames, MatchWithAsciiOnlyCaseFolding) {
  struct Case {
    const wchar_t* exeFile;
    const wchar_t* name;
    bool find, kill;
  } cases[] = {
      {L"tovi.exe", L"tovi.exe", true, true},
      {L"tovi.exe", L"TOVI.EXE", true, true},
      {L"ToVi.ExE", L"tOvI.eXe", true, true},
      {L"tovi.exe", L"tovi", false, false},
      {L"tovi.exe.bak", L"tovi.exe", false, false},
      // Non-ASCII letters do not fold: Ä/ä, Greek, Cyrillic, full-width.
      {L"\u00c4pp.exe", L"\u00e4pp.exe", false, false},
      {L"\u03a9.exe", L"\u03c9.exe", false, false},
      {L"\u0416.exe", L"\u0436.exe", false, false},
      {L"\uff34ovi.exe", L"\uff54ovi.exe", false, false},
      {L"浏览器.exe", L"浏览器.EXE", true, true},
      // KillProcess also matches the file part after the last \ or :.
      {L"C:\\tovi\\tovi.exe", L"TOVI.EXE", false, true},
      {L"C:tovi.exe", L"tovi.exe", false, true},
      {L"\\\\?\\C:\\a:b\\tovi.exe", L"tovi.exe", false, true},
      {L"C:\\tovi\\tovi.exe", L"c:\\TOVI\\tovi.exe", true, true},
      {L"C:\\tovi\\tovi.exe", L"tovi\\tovi.exe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindProcessMatches(c.exeFile, c.name), c.find) << c.exeFile << L" / " << c.name;
    EXPECT_EQ(KillProcessMatches(c.exeFile, c.name), c.kill) << c.exeFile << L" / " << c.name;
  }
}

TEST(ProcessNames, FindGivesTheFirstMatchInSnapshotOrder) {
  std::vector<ProcessEntry> snapshot{{4, L"System"}, {20, L"TOVI.EXE"}, {8, L"tovi.exe"}};
  EXPECT_EQ(FirstMatchingProcess(snapshot, L"tovi.exe"), 20u);
  EXPECT_EQ(FirstMatchingProcess(snapshot, L"other.exe"), 0u);
  EXPECT_EQ(FirstMatchingProcess({}, L"tovi.exe"), 0u);
}

TEST(ProcessNames, TerminationResultIsThatOfTheLastAttempt) {
  std::vector<ProcessEntry> snapshot{{10, L"tovi.exe"}, {11, L"explorer.exe"}, {12, L"C:\\x\\TOVI.exe"}};
  struct Case {
    std::vector<uint32_t> failing;
    bool result;
  } cases[] = {
      {{}, true},
      {{12}, false},  // the second cannot be opened: false although the first ended
      {{10}, true},   // a later success overrides an earlier failure
      {{10, 12}, false},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> attempted;
    bool result = TerminateMatchingProcesses(snapshot, L"tovi.exe", [&](uint32_t id) {
      attempted.push_back(id);
      return std::find(c.failing.begin(), c.failing.end(), id) == c.failing.end();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(attempted, (std::vector<uint32_t>{10, 12})) << "every match is attempted, in order";
  }
  int calls = 0;
  EXPECT_FALSE(TerminateMatchingProcesses(snapshot, L"none.exe", [&](uint32_t) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);

  // An id that now stands for another process is left alone and counts as
  // no attempt.
  auto skip = [](uint32_t skipped, bool others) {
    return [=](uint32_t id) -> std::optional<bool> {
      if (id == skipped) return std::nullopt;
      return others;
    };
  };
  EXPECT_TRUE(TerminateMatchingProcesses(snapshot, L"tovi.exe", skip(12, true)));
  EXPECT_FALSE(TerminateMatchingProcesses(snapshot, L"tovi.exe", skip(12, false)));
  EXPECT_FALSE(TerminateMatchingProcesses({{12, L"tovi.exe"}}, L"tovi.exe", skip(12, true)));
}

TEST(DateTimeTexts, UseTheInstallersFixedFormats) {
  TFormatSettings saved = FormatSettings;
  ApplyInstallerFormatSettings();
  DateTime t{2021, 9, 11, 1, 11, 0};
  EXPECT_EQ(DateToStr(t), L"2021-09-11");
  EXPECT_EQ(TimeToStr(t), L"01:11:00");
  EXPECT_EQ(TimeToStr({2021, 9, 11, 23, 5, 9}), L"23:05:09");
  EXPECT_EQ(FormatDateTime(L"yyyy/mm/dd hh:nn:ss", {1999, 12, 31, 7, 8, 9}), L"1999-12-31 07:08:09");
  EXPECT_EQ(FormatDateTime(L"d/m/yy 'at' h:mm", {2005, 3, 4, 5, 6, 0}), L"4-3-05 at 5:06");

  DateTime parsed;
  ASSERT_TRUE(TryStrToDate(L"2021-09-11", parsed));
  EXPECT_EQ(DateToStr(parsed), L"2021-09-11");
  ASSERT_TRUE(TryStrToTime(L"01:11:00", parsed));
  EXPECT_EQ(TimeToStr(parsed), L"01:11:00");
  ASSERT_TRUE(TryStrToDate(L"2020-02-29", parsed));

  for (const wchar_t* bad : {L"", L"2021/09/11", L"09-11-2021x", L"2021-13-01", L"2021-02-29", L"2021--11", L"a-b-c"}) {
    DateTime untouched{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(TryStrToDate(bad, untouched)) << bad;
    EXPECT_EQ(untouched.Year, 1);
  }
  for (const wchar_t* bad : {L"24:00:00", L"01:60", L"1", L"01-11-00", L"01:11:00:00"}) {
    DateTime untouched;
    EXPECT_FALSE(TryStrToTime(bad, untouched)) << bad;
  }
  FormatSettings = saved;
}

}  // namespace
}  // namespace tovi

// The pipe's request: only an upgrade with version hints gets through;
// switches, paths, control bytes and garbage are refused.
#include "service/request.h"

#include <gtest/gtest.h>

#include <string>

namespace tovi::service {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool accepted;
  const wchar_t* browser;
  const wchar_t* runtime;
};

TEST(ServiceRequest, OnlyAnUpgradeWithVersionHints) {
  const Case cases[] = {
      {"bare", "upgrade\n", true, L"", L""},
      {"both hints", "upgrade tovi=1.0.3 bin=2.0.1\n", true, L"1.0.3", L"2.0.1"},
      {"hints in any order", "upgrade bin=2 tovi=1.0.3.7\n", true, L"1.0.3.7", L"2"},
      {"one hint", "upgrade bin=120.0.6099.130\n", true, L"", L"120.0.6099.130"},
      // Whatever a switch or a path looks like, it is no field of a request.
      {"switch /source=", "upgrade /source=c:\\x\n", false, L"", L""},
      {"switch /log=", "upgrade tovi=1.0 /log=c:\\windows\\x.log\n", false, L"", L""},
      {"switch /uninstall", "upgrade /uninstall\n", false, L"", L""},
      {"switch in a hint", "upgrade tovi=1.0/silent\n", false, L"", L""},
      {"path in a hint", "upgrade tovi=..\\..\\x\n", false, L"", L""},
      {"UNC path", "upgrade bin=\\\\host\\share\n", false, L"", L""},
      {"quote to break a command line", "upgrade tovi=1\" /source=x\n", false, L"", L""},
      {"unknown key", "upgrade source=1\n", false, L"", L""},
      {"key without value", "upgrade tovi\n", false, L"", L""},
      {"empty hint", "upgrade tovi=\n", false, L"", L""},
      {"key twice", "upgrade tovi=1 tovi=2\n", false, L"", L""},
      {"five parts", "upgrade tovi=1.2.3.4.5\n", false, L"", L""},
      {"a part too long", "upgrade tovi=1234567890\n", false, L"", L""},
      {"empty part", "upgrade tovi=1..2\n", false, L"", L""},
      {"trailing dot", "upgrade tovi=1.\n", false, L"", L""},
      {"sign", "upgrade tovi=-1\n", false, L"", L""},
      {"two spaces", "upgrade  tovi=1\n", false, L"", L""},
      {"trailing space", "upgrade \n", false, L"", L""},
      {"upper case", "UPGRADE\n", false, L"", L""},
      {"other verb", "uninstall\n", false, L"", L""},
      {"no line feed", "upgrade", false, L"", L""},
      {"CR LF", "upgrade\r\n", false, L"", L""},
      {"two lines", "upgrade\nupgrade\n", false, L"", L""},
      {"NUL inside", std::string("upgrade\0 tovi=1\n", 16), false, L"", L""},
      {"tab", "upgrade\ttovi=1\n", false, L"", L""},
      {"non-ASCII", "upgrade tovi=\xef\xbc\x91\n", false, L"", L""},
      {"empty", "", false, L"", L""},
      {"only a line feed", "\n", false, L"", L""},
      {"garbage", "\x01\xff\xfe garbage\n", false, L"", L""},
      {"too long", "upgrade tovi=1" + std::string(200, '0') + "\n", false, L"", L""},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<UpgradeRequest> r = ParseRequest(c.text, error);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << ": " << error;
    if (c.accepted && r) {
      EXPECT_EQ(r->browserVersion, c.browser) << c.name;
      EXPECT_EQ(r->runtimeVersion, c.runtime) << c.name;
      EXPECT_TRUE(error.empty()) << c.name;
    } else if (!c.accepted) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(ServiceRequest, WhatTheCallerSendsIsWhatTheServiceReads) {
  for (const UpgradeRequest& in : {UpgradeRequest{}, UpgradeRequest{L"1.0.3", L""}, UpgradeRequest{L"1.0.3", L"2.0.1"}}) {
    std::string error;
    std::optional<UpgradeRequest> out = ParseRequest(RequestText(in), error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->browserVersion, in.browserVersion);
    EXPECT_EQ(out->runtimeVersion, in.runtimeVersion);
  }
  // The browser's command line takes any text after /tovi=: only a version
  // travels; the rest is dropped, never refused by the service afterwards.
  EXPECT_EQ(HintOrEmpty(L"1.0.3"), L"1.0.3");
  EXPECT_EQ(HintOrEmpty(L""), L"");
  EXPECT_EQ(HintOrEmpty(L"1.0 /source=x"), L"");
  EXPECT_EQ(HintOrEmpty(L"１.0"), L"");
}

TEST(ServiceRequest, Replies) {
  // The window's texts arrive byte-exact; a line feed in one cannot forge a
  // second reply.
  Reply step{ReplyKind::Step, L"正在下载企业浏览器\nend 0", 0};
  std::string line = ReplyLine(step);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  std::optional<Reply> back = ParseReply(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, ReplyKind::Step);
  EXPECT_EQ(back->text, L"正在下载企业浏览器 end 0");

  for (const Reply& r : {Reply{ReplyKind::Percent, L"", 57}, Reply{ReplyKind::End, L"", 17}, Reply{ReplyKind::Busy, L"", 0},
                         Reply{ReplyKind::Refused, L"an unknown field", 0}}) {
    line = ReplyLine(r);
    back = ParseReply(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->kind, r.kind);
    EXPECT_EQ(back->number, r.number);
    EXPECT_EQ(back->text, r.text);
  }
  for (const char* bad : {"", "percent", "percent 101", "percent -1", "end", "end x", "end 256", "busy now", "hello"})
    EXPECT_FALSE(ParseReply(bad)) << bad;
}

}  // namespace
}  // namespace tovi::service

#include "service/relaunch.h"
#include "setup/cmdline.h"
#include "setup/switches.h"

namespace tovi::service {
namespace {

// The elevated copy reads the same parameters as the run that relaunched it.
TEST(ServiceRelaunch, ParamsSurviveTheRelaunch) {
  const std::vector<std::wstring> params = {L"/tovi=1.0.3", L"/log=C:\\Users\\李 四\\log.txt", L"", L"\\\\srv\\x\\",
                                            L"/source=D:\\Release Files\\"};
  std::vector<std::wstring> back = SplitCommandLine(L"\"c:\\a b\\tovisetup.exe\" " + JoinParams(params));
  ASSERT_FALSE(back.empty());
  back.erase(back.begin());
  EXPECT_EQ(back, params);
}

// The elevated copy gets the hints and the modes, never a path the user
// chose: their log, report or source folder would be written or read by
// the administrator's copy.
TEST(ServiceRelaunch, OnlyHintsAndModesAreForwarded) {
  struct RelaunchCase {
    const char* name;
    std::vector<std::wstring> params, forwarded, dropped;
  };
  const RelaunchCase cases[] = {
      {"the browser's request", {L"/tovi=1.0.3", L"/bin=2.0.1"}, {L"/tovi=1.0.3", L"/bin=2.0.1"}, {}},
      {"a log through the user's junction",
       {L"/tovi=1.0.3", L"/log=C:\\Users\\u\\j\\x.log", L"/bin=2.0.1"},
       {L"/tovi=1.0.3", L"/bin=2.0.1"},
       {L"/log=C:\\Users\\u\\j\\x.log"}},
      {"a report", {L"/STATUS=c:\\u\\r.txt", L"/status"}, {}, {L"/STATUS=c:\\u\\r.txt", L"/status"}},
      {"a source folder", {L"/source=\\\\srv\\x", L"/S"}, {L"/S"}, {L"/source=\\\\srv\\x"}},
      {"the modes, any case", {L"/Uninstall", L"/PURGE", L"/Silent"}, {L"/Uninstall", L"/PURGE", L"/Silent"}, {}},
      {"unknown and look-alikes", {L"x", L"/tovix=1", L"/relaunched"}, {}, {L"x", L"/tovix=1", L"/relaunched"}},
  };
  for (const RelaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> dropped;
    std::vector<std::wstring> got = RelaunchParams(c.params, dropped);
    std::vector<std::wstring> expected = c.forwarded;
    expected.push_back(kRelaunchedSwitch);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(dropped, c.dropped);
    // What the elevated copy then reads.
    const Switches s = ParseSwitches(got);
    EXPECT_TRUE(s.relaunched);
    EXPECT_TRUE(s.logPath.empty());
    EXPECT_FALSE(s.status);
  }
}

}  // namespace
}  // namespace tovi::service

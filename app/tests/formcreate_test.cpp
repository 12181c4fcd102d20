// FormCreate's reading of the command line, and a running browser left
// alone, through the real program start-up in a process of its own per
// command line (FormCreate reads the process's own command line).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "base/win/program_path.h"
#include "base/win/scoped.h"
#include "ui/tests/support.h"

namespace tovi {
namespace {

std::string Probe(const std::wstring& params) {
  auto r = ui::test::RunPumping(L"\"" + ProgramDir() + L"formcreate_probe.exe\" " + params, 120000);
  EXPECT_TRUE(r.finished);
  std::string out;
  for (char c : r.output) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST(FormCreate, CommandLineCases) {
  struct {
    const wchar_t* params;
    const char* expected;
  } cases[] = {
      // By hand: nothing read, no data module, no automatic start.
      {L"", "BrowserVersionArg=\nRuntimeVersionArg=\nDataModule=no\nRunAuto=false\n"},
      {L"/tovi=1.0.3 /bin=2.0.1",
       "BrowserVersionArg=1.0.3\nRuntimeVersionArg=2.0.1\nDataModule=yes\ntovi.VersionNumber=1.0.3\n"
       "ChromeBin.VersionNumber=2.0.1\nRunAuto=true\n"},
      // Any first parameter starts the installation, even without /tovi=.
      {L"/bin=2.0.1",
       "BrowserVersionArg=\nRuntimeVersionArg=\nDataModule=yes\ntovi.VersionNumber=\nChromeBin.VersionNumber=\n"
       "RunAuto=true\n"},
      // Every occurrence removed, wherever it stands, in any case.
      {L"x/tovi=1.0/tovi=", "BrowserVersionArg=x1.0\nRuntimeVersionArg=\nDataModule=yes\ntovi.VersionNumber=x1.0\n"
                            "ChromeBin.VersionNumber=\nRunAuto=true\n"},
      {L"/TOVI=1.0 /BIN=2.0", "BrowserVersionArg=1.0\nRuntimeVersionArg=2.0\nDataModule=yes\ntovi.VersionNumber=1.0\n"
                              "ChromeBin.VersionNumber=2.0\nRunAuto=true\n"},
      // The second parameter is read whether or not the first held /tovi=.
      {L"hello /bin=2.0.1", "BrowserVersionArg=\nRuntimeVersionArg=2.0.1\nDataModule=yes\ntovi.VersionNumber=\n"
                            "ChromeBin.VersionNumber=2.0.1\nRunAuto=true\n"},
      // Quotes group and are dropped.
      {L"\"/tovi=1.0 beta\" /bin=2", "BrowserVersionArg=1.0 beta\nRuntimeVersionArg=2\nDataModule=yes\n"
                                      "tovi.VersionNumber=1.0 beta\nChromeBin.VersionNumber=2\nRunAuto=true\n"},
  };
  for (auto& c : cases) EXPECT_EQ(Probe(c.params), c.expected) << WideToUtf8(c.params);
}

// Copies of the demo browser named tovi.exe, running.
std::vector<win::ScopedHandle> StartBrowsers(int n) {
  std::vector<win::ScopedHandle> running;
  std::wstring exe = ProgramDir() + L"browser\\tovi.exe";
  for (int i = 0; i < n; ++i) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + exe + L"\"";
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      // Up once it waits for input, its window made.
      WaitForInputIdle(pi.hProcess, 60000);
      running.emplace_back(pi.hProcess);
    }
  }
  return running;
}

// A check ends no program: running browsers are ended only when a verified
// release is about to commit, whoever started the installer.
TEST(FormCreate, ARunningBrowserIsNeverClosedAtStart) {
  auto browsers = StartBrowsers(2);
  ASSERT_EQ(browsers.size(), 2u);
  EXPECT_EQ(Probe(L""), "BrowserVersionArg=\nRuntimeVersionArg=\nDataModule=no\nRunAuto=false\n");
  EXPECT_TRUE(Contains(Utf8ToWide(Probe(L"/tovi=1.0.3 /bin=2.0.1")), L"RunAuto=true"));
  for (auto& h : browsers) EXPECT_EQ(WaitForSingleObject(h.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (auto& h : browsers) TerminateProcess(h.Get(), 0);
}

}  // namespace
}  // namespace tovi

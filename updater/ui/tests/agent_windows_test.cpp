// The update agent with its windows, downloading over HTTPS from the loopback
// fault server (slow, asking for a login, losing a package, losing the
// connection), with tovi-uidriver as the person at the screen.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "ui/application.h"
#include "ui/form.h"
#include "ui/tests/support.h"
#include "updater/ui/tests/driving.h"
#include "updater/auAutoUpgrader.h"
#include "updater/ui/startup.h"
#include "updater/ui/upgrade_windows.h"

namespace tovi {
namespace {

using updater::FillIn;
using updater::TextsFor;
using updater::UpgradeLanguage;

const wchar_t kAppTitle[] = L"企业浏览器安装升级";
const std::wstring kFaultHost = L"localhost:" + Utf8ToWide(TOVI_FAULT_PORT);
const std::wstring kFault = L"https://" + kFaultHost;

using updater::test::ChildrenOfClass;
using updater::test::Driver;
using updater::test::Has;
using updater::test::HasChildText;
using updater::test::Quoted;
using updater::test::SaveScreenshot;
using updater::test::VisibleTopLevel;

// Names of the files in a folder.
std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

std::int64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

class AgentWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::App().Initialize();
    ui::App().SetTitle(kAppTitle);
    main_ = ui::App().CreateForm<ui::Form>();
    main_->SetCaption(L"主窗口");
    main_->SetClientSize(807, 355);
    main_->Show();
    UpgradeWindowsStartup();
    updater::SetUpgradeLanguage(UpgradeLanguage::Chinese);
    texts_ = &TextsFor(UpgradeLanguage::Chinese);

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"agentwin" + std::to_wstring(GetCurrentProcessId()) + L"_" +
              std::to_wstring(GetTickCount64());
    CreateDirectoryW(folder_.c_str(), nullptr);
  }

  void TearDown() override {
    ui::App().DestroyComponents();
    for (const auto& name : FilesIn(folder_)) {
      SetFileAttributesW((folder_ + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW((folder_ + L"\\" + name).c_str());
    }
    RemoveDirectoryW(folder_.c_str());
  }

  // A browser agent as the program sets it up, aimed at the fault server.
  TauAutoUpgrader* NewAgent(const std::wstring& infoPath) {
    auto* agent = new TauAutoUpgrader(&ui::App());
    agent->ApplicationTitle = L"企业浏览器";
    agent->ServerHost = kFaultHost;
    agent->InfoFileURL = infoPath;
    agent->ShowMessages = mConnLost | mLostFile | mPasswordRequest;
    agent->VersionNumber = L"0.0.0";
    agent->DownloadDir = folder_;
    agent->OnEndUpgrade = [this](ui::Object*) {
      ++ends_;
      windowAtEnd_ = VisibleTopLevel(texts_->downloadTitle) != nullptr;
    };
    agent->OnFinished = [this](TauAutoUpgrader*, TauOutcome outcome, const std::wstring& detail) {
      outcome_ = outcome;
      detail_ = detail;
    };
    return agent;
  }

  // Runs one check and download to its end while `person` acts.
  TauOutcome Upgrade(TauAutoUpgrader* agent, Driver& person, std::wstring* said = nullptr) {
    outcome_ = TauOutcome::None;
    ends_ = 0;
    agent->CheckUpdate();
    bool ended = ui::test::PumpUntil([&] { return outcome_ != TauOutcome::None; }, 90000);
    int code = person.Finish(said);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0) << (said ? WideToUtf8(*said) : std::string());
    // Both flags down once it has ended.
    EXPECT_FALSE(agent->InUpgrade());
    EXPECT_TRUE(ui::test::PumpUntil([&] { return !agent->Busy(); }, 5000));
    return outcome_;
  }

  std::wstring Title() const { return Quoted(texts_->downloadTitle); }
  std::wstring App() const { return Quoted(kAppTitle); }
  std::wstring Package(const wchar_t* name) const { return folder_ + L"\\" + name; }

  ui::Form* main_ = nullptr;
  const updater::UpgradeTexts* texts_ = nullptr;
  std::wstring folder_;
  TauOutcome outcome_ = TauOutcome::None;
  std::wstring detail_;
  int ends_ = 0;
  bool windowAtEnd_ = true;
};

constexpr std::int64_t kSlowSize = 1572864;

TEST_F(AgentWindowsTest, DownloadWindowShowsTheTransferAndClosesBeforeTheEnd) {
  for (UpgradeLanguage language : {UpgradeLanguage::Chinese, UpgradeLanguage::English}) {
    const std::string lang = language == UpgradeLanguage::Chinese ? "zh" : "en";
    updater::SetUpgradeLanguage(language);
    texts_ = &TextsFor(language);
    DeleteFileW(Package(L"slow.zip").c_str());
    TauAutoUpgrader* agent = NewAgent(L"/app/windows/slow.inf");
    // The bars as they move, read off the window, and a picture of it halfway.
    std::vector<LRESULT> fileBar, allBar;
    int dark = -1;
    ui::test::Every watch(200, [&] {
      HWND w = VisibleTopLevel(texts_->downloadTitle);
      std::vector<HWND> bars = w ? ChildrenOfClass(w, PROGRESS_CLASSW) : std::vector<HWND>{};
      if (bars.size() != 2) return false;
      fileBar.push_back(SendMessageW(bars[0], PBM_GETPOS, 0, 0));
      allBar.push_back(SendMessageW(bars[1], PBM_GETPOS, 0, 0));
      // On a busy machine the window may not have painted yet at the first
      // look: look again while the transfer lasts.
      if (dark <= 300 && fileBar.back() >= 400) dark = SaveScreenshot(w, L"agent_download_" + Utf8ToWide(lang) + L".png");
      return false;
    });
    Driver person(L"find " + Title() + L" ; list " + Title());
    std::wstring said;
    EXPECT_EQ(Upgrade(agent, person, &said), TauOutcome::Upgraded) << lang << WideToUtf8(detail_);
    EXPECT_EQ(ends_, 1) << lang;
    EXPECT_FALSE(windowAtEnd_) << lang;
    EXPECT_TRUE(Has(said, L"\tvisible\t企业浏览器\n")) << WideToUtf8(said);
    EXPECT_TRUE(Has(said, L"\tvisible\t" + kFault + L"/slow/262144/app/windows/slow.zip\n")) << WideToUtf8(said);
    EXPECT_TRUE(Has(said, L"\tvisible\t" + FillIn(texts_->allBarLabel, {L"1", L"1"}) + L"\n")) << WideToUtf8(said);
    EXPECT_TRUE(Has(said, FillIn(texts_->sizeOfSize, {L"", L"1.5 MB\n"}))) << WideToUtf8(said);
    EXPECT_EQ(FileSize(Package(L"slow.zip")), kSlowSize) << lang;

    // The bars went up through the middle, not in one jump at the end.
    ASSERT_FALSE(fileBar.empty()) << lang;
    EXPECT_TRUE(std::any_of(fileBar.begin(), fileBar.end(), [](LRESULT p) { return p > 50 && p < 950; })) << lang;
    EXPECT_TRUE(std::is_sorted(fileBar.begin(), fileBar.end())) << lang;
    EXPECT_EQ(fileBar, allBar) << lang;  // one file: both bars alike
    EXPECT_GT(dark, 300) << lang;
    EXPECT_FALSE(VisibleTopLevel(texts_->downloadTitle)) << lang;
  }
}

TEST_F(AgentWindowsTest, CancelNoCompletesYesAbandonsAndTheCloseBoxIsCancel) {
  TauAutoUpgrader* agent = NewAgent(L"/app/windows/slow.inf");
  const std::wstring cancel = L"click " + Title() + L" " + Quoted(texts_->cancelButton);
  {
    Driver person(cancel + L" ; answer " + App() + L" no");
    EXPECT_EQ(Upgrade(agent, person), TauOutcome::Upgraded) << WideToUtf8(detail_);
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(FileSize(Package(L"slow.zip")), kSlowSize);
  }
  struct {
    const char* how;
    std::wstring ask;
  } cases[] = {{"Cancel", cancel}, {"close box", L"close " + Title()}};
  for (auto& c : cases) {
    SetFileAttributesW(Package(L"slow.zip").c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(Package(L"slow.zip").c_str());
    Driver person(c.ask + L" ; answer " + App() + L" yes");
    EXPECT_EQ(Upgrade(agent, person), TauOutcome::Abandoned) << c.how;
    EXPECT_EQ(ends_, 0) << c.how;
    EXPECT_FALSE(VisibleTopLevel(texts_->downloadTitle)) << c.how;
    // No package under its name, and the half-written one goes too.
    EXPECT_TRUE(ui::test::PumpUntil([&] { return FilesIn(folder_).empty(); }, 5000)) << c.how;
  }
}

TEST_F(AgentWindowsTest, LoginAsksAgainAfterAWrongPasswordAndTheRightOneCompletes) {
  // WinINet keeps a login that worked for the whole process: this test has
  // a process of its own.
  TauAutoUpgrader* agent = NewAgent(L"/auth/tovi/s3cret/app/windows/auth.inf");
  const std::wstring login = Quoted(texts_->loginTitle);
  Driver wrong(L"type " + login + L" 1 tovi ; type " + login + L" 2 wrong ; click " + login + L" " +
               Quoted(texts_->okButton));
  // The second dialog says the first login was refused: then the right one.
  std::unique_ptr<Driver> right;
  ui::test::Every watch(50, [&] {
    HWND w = VisibleTopLevel(texts_->loginTitle);
    if (!w || !HasChildText(w, texts_->loginRefused)) return false;
    right = std::make_unique<Driver>(L"list " + login + L" ; type " + login + L" 2 s3cret ; click " + login + L" " +
                                     Quoted(texts_->okButton));
    return true;
  });
  std::wstring said;
  EXPECT_EQ(Upgrade(agent, wrong), TauOutcome::Upgraded) << WideToUtf8(detail_);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->Finish(&said), 0) << WideToUtf8(said);
  EXPECT_TRUE(Has(said, L"\tvisible\ttovi\n")) << WideToUtf8(said);  // the name stays
  EXPECT_EQ(ends_, 1);
  EXPECT_GT(FileSize(Package(L"auth.zip")), 0);
}

TEST_F(AgentWindowsTest, LoginCancelAbandons) {
  TauAutoUpgrader* agent = NewAgent(L"/auth/tovi/s3cret/app/windows/auth.inf");
  const std::wstring login = Quoted(texts_->loginTitle);
  Driver person(L"click " + login + L" " + Quoted(texts_->cancelButton));
  EXPECT_EQ(Upgrade(agent, person), TauOutcome::Abandoned);
  EXPECT_EQ(ends_, 0);
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(AgentWindowsTest, ALostPackageAsksYesGoesOnNoAbandons) {
  TauAutoUpgrader* agent = NewAgent(L"/app/windows/lost.inf");
  struct {
    const wchar_t* answer;
    TauOutcome outcome;
    int ends;
  } cases[] = {{L"yes", TauOutcome::Upgraded, 1}, {L"no", TauOutcome::Abandoned, 0}};
  for (auto c : cases) {
    Driver person(L"list " + App() + L" ; answer " + App() + L" " + c.answer);
    std::wstring said;
    EXPECT_EQ(Upgrade(agent, person, &said), c.outcome) << c.answer;
    EXPECT_EQ(ends_, c.ends) << c.answer;
    EXPECT_TRUE(Has(said, kFault + L"/status/404/app/windows/lost.zip")) << WideToUtf8(said);
    EXPECT_TRUE(FilesIn(folder_).empty()) << c.answer;
  }
}

TEST_F(AgentWindowsTest, ALostConnectionShowsTheErrorBox) {
  TauAutoUpgrader* agent = NewAgent(L"/app/windows/drop.inf");
  Driver person(L"find " + Title() + L" ; list " + App() + L" ; answer " + App() + L" ok");
  std::wstring said;
  TauOutcome outcome = Upgrade(agent, person, &said);
  EXPECT_NE(outcome, TauOutcome::Upgraded);
  EXPECT_EQ(ends_, 0);
  EXPECT_TRUE(Has(said, kFault + L"/drop-after/50000/always/app/windows/drop.zip")) << WideToUtf8(said);
  EXPECT_TRUE(Has(said, FillIn(texts_->connectionLost, {L"", L""}).substr(0, 8))) << WideToUtf8(said);
  EXPECT_FALSE(VisibleTopLevel(texts_->downloadTitle));
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(AgentWindowsTest, ACheckThatEndsWithoutADownloadShowsNothing) {
  struct {
    const char* what;
    std::wstring host;
    const wchar_t* info;
    const wchar_t* version;
    TauOutcome outcome;
  } cases[] = {
      {"information file missing", kFaultHost, L"/app/windows/none.inf", L"0.0.0", TauOutcome::InfoFileMissing},
      {"not newer", kFaultHost, L"/app/windows/slow.inf", L"1.0.1", TauOutcome::NotNewer},
      {"unreachable", L"localhost:1", L"/app/windows/slow.inf", L"0.0.0", TauOutcome::Unreachable},
  };
  for (auto& c : cases) {
    TauAutoUpgrader* agent = NewAgent(c.info);
    agent->ServerHost = c.host;
    agent->VersionNumber = c.version;
    // Any window of this program but the main form that comes up.
    std::vector<std::wstring> shown;
    ui::test::Every watch(20, [&] {
      for (auto& title : updater::test::OtherVisibleWindows(main_->Handle())) shown.push_back(title);
      return false;
    });
    outcome_ = TauOutcome::None;
    agent->CheckUpdate();
    EXPECT_TRUE(ui::test::PumpUntil([&] { return outcome_ != TauOutcome::None; }, 60000)) << c.what;
    EXPECT_EQ(outcome_, c.outcome) << c.what << ": " << WideToUtf8(detail_);
    EXPECT_TRUE(shown.empty()) << c.what << ": " << WideToUtf8(shown.empty() ? std::wstring() : shown[0]);
    EXPECT_TRUE(FilesIn(folder_).empty()) << c.what;
  }
}

}  // namespace
}  // namespace tovi

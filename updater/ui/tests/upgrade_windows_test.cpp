// The update agent's windows as a person meets them, in both languages: real
// windows on the display, driven from another process by tovi-uidriver while
// the test plays the agent's part through the view's interface.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "base/text.h"
#include "ui/application.h"
#include "ui/form.h"
#include "ui/tests/support.h"
#include "updater/ui/tests/driving.h"
#include "updater/ui/upgrade_windows.h"

namespace tovi::updater {
namespace {

const wchar_t kAppTitle[] = L"企业浏览器安装升级";
const wchar_t kAgentTitle[] = L"企业浏览器内核支持环境安装";
const wchar_t kUrl[] = L"https://localhost:8443/app/tovi/bin.zip";
const wchar_t kUrl2[] = L"https://localhost:8443/app/tovi/tovi.zip";
constexpr std::int64_t MB = 1024 * 1024;

using test::ChildrenOfClass;
using test::Drive;
using test::Driver;
using test::Has;
using test::Quoted;
using test::SaveScreenshot;
using test::VisibleTopLevel;

POINT Centre(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

class UpgradeWindowsTest : public ::testing::TestWithParam<UpgradeLanguage> {
 protected:
  void SetUp() override {
    ui::App().Initialize();
    ui::App().SetTitle(kAppTitle);
    main_ = ui::App().CreateForm<ui::Form>();
    main_->SetCaption(L"主窗口");
    main_->SetClientSize(807, 355);
    main_->SetBounds(60, 80, main_->Width(), main_->Height());
    main_->Show();
    SetUpgradeLanguage(GetParam());
    texts_ = &TextsFor(GetParam());
    view_ = MakeUpgradeWindows(kAgentTitle, [this] {
      ++aborts_;
      // As the agent does: an abandoned download closes its window.
      if (view_) view_->DownloadClosed();
    });
  }
  void TearDown() override {
    view_.reset();
    ui::App().DestroyComponents();
  }

  std::wstring Lang() const { return GetParam() == UpgradeLanguage::Chinese ? L"zh" : L"en"; }
  std::wstring DownloadTitle() const { return texts_->downloadTitle; }
  HWND DownloadWindow() const { return VisibleTopLevel(texts_->downloadTitle); }
  // The text a driver's `list` prints for a control.
  static std::wstring Line(const std::wstring& text) { return L"\tvisible\t" + text + L"\n"; }

  void StartDownload(std::int64_t fileSize) {
    view_->DownloadStarted(1, fileSize);
    progress_ = {kUrl, 0, 1, 0, fileSize, 0, fileSize, 0};
    view_->FileStarted(progress_);
  }

  ui::Form* main_ = nullptr;
  const UpgradeTexts* texts_ = nullptr;
  std::unique_ptr<UpgradeView> view_;
  DownloadProgress progress_;
  int aborts_ = 0;
};

TEST_P(UpgradeWindowsTest, DownloadWindowShowsTheTransferAndClosesWhenItIsIn) {
  view_->DownloadStarted(2, 30 * MB);
  DownloadProgress p{kUrl, 0, 2, 0, 20 * MB, 0, 30 * MB, 0};
  view_->FileStarted(p);
  HWND window = DownloadWindow();
  ASSERT_TRUE(window);
  EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_EQ(GetWindow(window, GW_OWNER), main_->Handle());
  POINT a = Centre(window), b = Centre(main_->Handle());
  EXPECT_LE(std::abs(a.x - b.x), 2);
  EXPECT_LE(std::abs(a.y - b.y), 2);

  // Nothing to estimate yet: the rate and the time left read "—".
  std::wstring out;
  ASSERT_EQ(Drive(L"list " + Quoted(DownloadTitle()), &out), 0) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, Line(kAgentTitle))) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, Line(kUrl))) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, Line(texts_->cancelButton))) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, Line(FillIn(texts_->allBarLabel, {L"1", L"2"})))) << WideToUtf8(out);
  EXPECT_GE(std::count(out.begin(), out.end(), L'—'), 2) << WideToUtf8(out);

  // 4 MB/s of the 20 MB file.
  ULONGLONG start = GetTickCount64();
  ui::test::Every feed(100, [&] {
    double seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
    p.fileDone = p.allDone = std::min<std::int64_t>(20 * MB - 1, static_cast<std::int64_t>(seconds * 4 * MB));
    view_->Progress(p);
    return false;
  });
  std::vector<HWND> bars = ChildrenOfClass(window, PROGRESS_CLASSW);
  ASSERT_EQ(bars.size(), 2u);
  ui::test::PumpUntil([] { return false; }, 1800);
  LRESULT fileBar1 = SendMessageW(bars[0], PBM_GETPOS, 0, 0), allBar1 = SendMessageW(bars[1], PBM_GETPOS, 0, 0);
  ui::test::PumpUntil([] { return false; }, 800);
  LRESULT fileBar2 = SendMessageW(bars[0], PBM_GETPOS, 0, 0), allBar2 = SendMessageW(bars[1], PBM_GETPOS, 0, 0);
  EXPECT_GT(fileBar1, 0);
  EXPECT_GT(fileBar2, fileBar1);
  EXPECT_GT(allBar2, allBar1);
  EXPECT_LT(allBar2, fileBar2);  // two thirds of the bytes are still to come

  ASSERT_EQ(Drive(L"list " + Quoted(DownloadTitle()), &out), 0);
  EXPECT_TRUE(Has(out, L" MB/s\n")) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, FillIn(texts_->sizeOfSize, {L"", L"20.0 MB\n"}))) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, GetParam() == UpgradeLanguage::Chinese ? L" 秒\n" : L" s\n")) << WideToUtf8(out);
  EXPECT_EQ(std::count(out.begin(), out.end(), L'—'), 0) << WideToUtf8(out);
  EXPECT_GT(SaveScreenshot(window, L"upgrade_download_" + Lang() + L".png"), 300);

  // The second file: its address and number.
  p = {kUrl2, 1, 2, 0, 10 * MB, 20 * MB, 30 * MB, 5};
  view_->FileStarted(p);
  ASSERT_EQ(Drive(L"list " + Quoted(DownloadTitle()), &out), 0);
  EXPECT_TRUE(Has(out, Line(kUrl2))) << WideToUtf8(out);
  EXPECT_TRUE(Has(out, Line(FillIn(texts_->allBarLabel, {L"2", L"2"})))) << WideToUtf8(out);

  view_->DownloadFinished();
  EXPECT_FALSE(DownloadWindow());
  EXPECT_EQ(aborts_, 0);

  // Without a main form on the screen: nobody's, in the middle of the screen.
  main_->Hide();
  StartDownload(MB);
  ASSERT_TRUE(window = DownloadWindow());
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
  EXPECT_TRUE(ui::test::CentredOnScreen(window));
  view_->DownloadClosed();
  EXPECT_FALSE(DownloadWindow());
}

TEST_P(UpgradeWindowsTest, CancelAsksNoGoesOnYesAbandonsAndTheCloseBoxIsCancel) {
  StartDownload(10 * MB);
  const std::wstring title = Quoted(DownloadTitle()), app = Quoted(kAppTitle);

  // No: the question, then the window goes on showing the transfer.
  std::wstring out;
  ASSERT_EQ(
      Drive(L"click " + title + L" " + Quoted(texts_->cancelButton) + L" ; list " + app + L" ; answer " + app + L" no",
            &out),
      0)
      << WideToUtf8(out);
  EXPECT_TRUE(Has(out, texts_->confirmCancel)) << WideToUtf8(out);
  ASSERT_TRUE(ui::test::PumpUntil([&] { return !ui::test::FindMessageBox(kAppTitle); }));
  EXPECT_EQ(aborts_, 0);
  ASSERT_TRUE(DownloadWindow());
  HWND fileBar = ChildrenOfClass(DownloadWindow(), PROGRESS_CLASSW).at(0);
  progress_.fileDone = progress_.allDone = 5 * MB;
  view_->Progress(progress_);
  EXPECT_TRUE(ui::test::PumpUntil([&] { return SendMessageW(fileBar, PBM_GETPOS, 0, 0) == 500; }, 2000));

  // The close box asks the same; No keeps the window.
  ASSERT_EQ(Drive(L"close " + title + L" ; answer " + app + L" no"), 0);
  ASSERT_TRUE(ui::test::PumpUntil([&] { return !ui::test::FindMessageBox(kAppTitle); }));
  EXPECT_EQ(aborts_, 0);
  EXPECT_TRUE(DownloadWindow());

  // Yes abandons, and the window goes.
  ASSERT_EQ(Drive(L"click " + title + L" " + Quoted(texts_->cancelButton) + L" ; answer " + app + L" yes"), 0);
  EXPECT_TRUE(ui::test::PumpUntil([&] { return aborts_ == 1 && !DownloadWindow(); }));

  // The close box with Yes is Cancel with Yes.
  StartDownload(10 * MB);
  ASSERT_EQ(Drive(L"close " + title + L" ; answer " + app + L" yes"), 0);
  EXPECT_TRUE(ui::test::PumpUntil([&] { return aborts_ == 2 && !DownloadWindow(); }));
}

TEST_P(UpgradeWindowsTest, ADownloadThatEndsWhileCancelIsAskedIsNotAbandoned) {
  const std::wstring click = L"click " + Quoted(DownloadTitle()) + L" " + Quoted(texts_->cancelButton);
  // The question runs its own message loop: what the agent does meanwhile
  // arrives from inside it.
  struct {
    const char* what;
    std::function<void()> agent;
  } cases[] = {
      // The last package comes in: the question goes, nothing is abandoned.
      {"finished", [&] { view_->DownloadFinished(); }},
      // The agent goes away (its owner frees it) while the question is up.
      {"freed", [&] { view_.reset(); }},
  };
  for (auto& c : cases) {
    StartDownload(10 * MB);
    bool acted = false;
    ui::test::Every agent(20, [&] {
      if (!ui::test::FindMessageBox(kAppTitle)) return false;
      c.agent();
      acted = true;
      return true;
    });
    ASSERT_EQ(Drive(click), 0) << c.what;
    EXPECT_TRUE(ui::test::PumpUntil([&] { return acted && !ui::test::FindMessageBox(kAppTitle); })) << c.what;
    EXPECT_FALSE(DownloadWindow()) << c.what;
    ui::test::PumpUntil([] { return false; }, 300);
    EXPECT_EQ(aborts_, 0) << c.what;
  }
}

TEST_P(UpgradeWindowsTest, ConnectionAndLostFileMessages) {
  const std::wstring app = Quoted(kAppTitle);
  const std::wstring reason = L"12030";
  {
    Driver person(L"list " + app + L" ; answer " + app + L" ok");
    view_->ConnectionLost(kUrl, reason);
    std::wstring out;
    EXPECT_EQ(person.Finish(&out), 0) << WideToUtf8(out);
    EXPECT_TRUE(Has(out, FillIn(texts_->connectionLost, {kUrl, reason}))) << WideToUtf8(out);
  }
  struct {
    const wchar_t* answer;
    bool skip;
  } cases[] = {{L"yes", true}, {L"no", false}};
  for (auto c : cases) {
    // The default button, which a stray Enter presses, must not skip.
    LONG noStyle = 0;
    ui::test::Every look(20, [&] {
      HWND box = ui::test::FindMessageBox(kAppTitle);
      if (!box) return false;
      noStyle = GetWindowLongW(GetDlgItem(box, IDNO), GWL_STYLE);
      return true;
    });
    Driver person(L"list " + app + L" ; answer " + app + L" " + c.answer);
    bool skip = view_->SkipLostFile(kUrl2, L"404");
    std::wstring out;
    EXPECT_EQ(person.Finish(&out), 0) << WideToUtf8(out);
    EXPECT_EQ(skip, c.skip) << c.answer;
    EXPECT_EQ(noStyle & BS_TYPEMASK, BS_DEFPUSHBUTTON) << "No is not the default button";
    EXPECT_TRUE(Has(out, FillIn(texts_->lostFile, {kUrl2, L"404"}))) << WideToUtf8(out);
  }
}

TEST_P(UpgradeWindowsTest, LoginDialogTakesTheCredentialsOrCancels) {
  const std::wstring title = Quoted(texts_->loginTitle);
  DWORD passwordStyle = 0;
  auto lookAtPasswordBox = [&] {
    HWND login = VisibleTopLevel(texts_->loginTitle);
    if (!login) return false;
    std::vector<HWND> edits = ChildrenOfClass(login, L"Edit");
    if (edits.size() != 2) return false;
    passwordStyle = static_cast<DWORD>(GetWindowLongW(edits[1], GWL_STYLE));
    return true;
  };

  // Over the download window, as the agent asks mid-transfer.
  StartDownload(10 * MB);
  Credentials credentials;
  {
    ui::test::Every look(20, lookAtPasswordBox);
    Driver person(L"list " + title + L" ; type " + title + L" 1 tovi ; type " + title + L" 2 s3cret ; click " + title +
                  L" " + Quoted(texts_->okButton));
    bool ok = view_->RequestLogin(kUrl, L"tovi downloads", 1, credentials);
    std::wstring out;
    EXPECT_EQ(person.Finish(&out), 0) << WideToUtf8(out);
    EXPECT_TRUE(ok);
    EXPECT_EQ(credentials.user, L"tovi");
    EXPECT_EQ(credentials.password, L"s3cret");
    EXPECT_TRUE(Has(out, Line(FillIn(texts_->loginPrompt, {L"localhost:8443"})))) << WideToUtf8(out);
    EXPECT_TRUE(Has(out, Line(FillIn(texts_->loginRealm, {L"tovi downloads"})))) << WideToUtf8(out);
    EXPECT_FALSE(Has(out, texts_->loginRefused)) << WideToUtf8(out);
    // Under load the driver can be through before the timer's first look;
    // the second dialog below is looked at too.
    if (passwordStyle) {
      EXPECT_TRUE(passwordStyle & ES_PASSWORD);
    }
  }
  EXPECT_FALSE(VisibleTopLevel(texts_->loginTitle));
  EXPECT_TRUE(DownloadWindow());

  // A second attempt says the first was refused and keeps the user name;
  // Cancel leaves the credentials as they were.
  {
    // The cursor waits in the password box.
    bool passwordFocused = false;
    DWORD secondPasswordStyle = 0;
    ui::test::Every look(20, [&] {
      HWND login = VisibleTopLevel(texts_->loginTitle);
      if (!login || !GetFocus()) return false;
      std::vector<HWND> edits = ChildrenOfClass(login, L"Edit");
      passwordFocused = edits.size() == 2 && GetFocus() == edits[1];
      if (edits.size() == 2) secondPasswordStyle = static_cast<DWORD>(GetWindowLongW(edits[1], GWL_STYLE));
      return true;
    });
    Driver person(L"find " + title + L" ; list " + title + L" ; type " + title + L" 2 wrong ; click " + title + L" " +
                  Quoted(texts_->cancelButton));
    bool ok = view_->RequestLogin(kUrl, L"", 2, credentials);
    EXPECT_TRUE(passwordFocused);
    std::wstring out;
    EXPECT_EQ(person.Finish(&out), 0) << WideToUtf8(out);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Has(out, Line(texts_->loginRefused))) << WideToUtf8(out);
    EXPECT_TRUE(Has(out, L"Edit\t") && Has(out, Line(L"tovi"))) << WideToUtf8(out);
    EXPECT_EQ(credentials.password, L"s3cret");
    EXPECT_TRUE(secondPasswordStyle & ES_PASSWORD);
    if (!passwordStyle) {
      EXPECT_TRUE(secondPasswordStyle);
    }
  }

  // The close box is Cancel too.
  {
    Driver person(L"close " + title);
    EXPECT_FALSE(view_->RequestLogin(kUrl, L"", 1, credentials));
    EXPECT_EQ(person.Finish(), 0);
  }
}

TEST_P(UpgradeWindowsTest, AskUpgradeShowsTheReleaseNotes) {
  const std::wstring title = Quoted(texts_->askTitle);
  const std::wstring notes = L"\x3000\x3000企业浏览器版本升级记录\n1.0.0 2018-07-15\n- Google V8";
  struct {
    const wchar_t* button;
    bool upgrade;
  } cases[] = {{texts_->upgradeButton, true}, {texts_->laterButton, false}};
  for (auto c : cases) {
    Driver person(L"list " + title + L" ; click " + title + L" " + Quoted(c.button));
    bool upgrade = view_->AskUpgrade(L"1.0.2", notes);
    std::wstring out;
    EXPECT_EQ(person.Finish(&out), 0) << WideToUtf8(out);
    EXPECT_EQ(upgrade, c.upgrade);
    EXPECT_TRUE(Has(out, Line(FillIn(texts_->askPrompt, {L"1.0.2"})))) << WideToUtf8(out);
    EXPECT_TRUE(Has(out, L"企业浏览器版本升级记录\r\n1.0.0 2018-07-15\r\n")) << WideToUtf8(out);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, UpgradeWindowsTest,
                         ::testing::Values(UpgradeLanguage::Chinese, UpgradeLanguage::English),
                         [](const ::testing::TestParamInfo<UpgradeLanguage>& language) {
                           return language.param == UpgradeLanguage::Chinese ? "Chinese" : "English";
                         });

}  // namespace
}  // namespace tovi::updater

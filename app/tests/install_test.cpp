// The main window and the install sequence in one process under Wine: the
// window as designed, its states, and installs driven through the real
// window, real packages, real extraction into c:\tovi and a real shortcut.
// The update agent is the small stand-in (answers from a table, copies the
// package); the end-to-end tests run the same installs over HTTPS.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/admin.h"
#include "app/run.h"
#include "app/tests/agent_standin.h"
#include "app/toviUpgrade.h"
#include "install/win/folder_access.h"
#include "base/exception.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/program_path.h"
#include "setup/settings.h"
#include "setup/shortcut.h"
#include "setup/switches.h"
#include "ui/application.h"
#include "ui/tests/png.h"
#include "ui/tests/support.h"
#include "updater/win/release_floor.h"
#include "zip/platform.h"

namespace tovi {
namespace {

using ui::test::Every;
using ui::test::Exists;
using ui::test::FindMessageBox;
using ui::test::MessageBoxText;
using ui::test::PumpUntil;
using ui::test::ReadAll;
using ui::test::WriteAll;

const wchar_t* const kTitle = L"企业浏览器安装升级";
const std::wstring kPackages = ProgramDir() + L"packages\\";


test::StandinRelease Release(const wchar_t* version, const std::wstring& package,
                             TauOutcome failure = TauOutcome::None, const wchar_t* saveAs = L"") {
  test::StandinRelease r;
  r.version = version;
  r.package = package;
  r.failure = failure;
  r.error = failure == TauOutcome::None ? L"" : L"模拟的失败";
  r.saveAs = saveAs;
  return r;
}

void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
      else DeleteFileW(path.c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

void SaveScreenshot(const std::wstring& name) {
  HWND form = Fm_ToviSetup->Handle();
  RedrawWindow(form, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  ui::App().ProcessMessages();
  POINT origin{0, 0};
  ClientToScreen(form, &origin);
  ui::Dib capture(Fm_ToviSetup->ClientWidth(), Fm_ToviSetup->ClientHeight());
  {
    ui::ScopedWindowDc screen(nullptr);
    BitBlt(capture.Dc(), 0, 0, capture.Width(), capture.Height(), screen.Get(), origin.x, origin.y, SRCCOPY);
  }
  std::vector<uint8_t> png = ui::test::EncodePng(capture.Read());
  FILE* f = _wfopen((ProgramDir() + name).c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fwrite(png.data(), 1, png.size(), f);
  fclose(f);
}

// Answers every message box of the program with `button`, recording texts.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(int button)
      : every_(30, [this, button] {
          HWND box = FindMessageBox(kTitle);
          if (box && box != last_) {
            last_ = box;
            texts.push_back(MessageBoxText(box));
            PostMessageW(GetDlgItem(box, button), BM_CLICK, 0, 0);
          }
          return false;
        }) {}
  std::vector<std::wstring> texts;

 private:
  HWND last_ = nullptr;
  Every every_;
};

// Cases plant earlier installs by hand: no tree recorded, as on a machine
// from before records were kept.
void ForgetRecordedTree() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTreeRecordKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kTreeRecordValue);
    RegCloseKey(key);
  }
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::App().Initialize();
    ui::App().SetTitle(kTitle);
    InstallDone = false;
    RuntimeMissing = false;
    BrowserVersionArg.clear();
    RuntimeVersionArg.clear();
    RemoveTree(L"c:\\tovi");
    ForgetRecordedTree();
    // A new machine: no floor kept from an earlier test.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, updater::kFloorKey, KEY_WOW64_32KEY, 0);
    DeleteFileW((DesktopLink()).c_str());
    test::ClearReleases();
    test::SetRelease(L"/app/tovi/tovi_bin.inf", Release(L"2.0.1", kPackages + L"bin.zip"));
    test::SetRelease(L"/app/tovi/tovi.inf", Release(L"1.0.3", kPackages + L"tovi.zip"));
    ui::App().CreateForm(&Fm_ToviSetup);
    Fm_ToviSetup->Show();
    ui::App().ProcessMessages();
  }
  void TearDown() override {
    // Whatever is left of an installation goes with the window.
    delete UpGradeDataModule;
    PumpUntil([] { return false; }, 100);
    delete Fm_ToviSetup;
  }
  static std::wstring DesktopLink() {
    wchar_t desktop[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, desktop);
    return std::wstring(desktop) + L"\\企业浏览器.lnk";
  }
  // Presses Start and waits for the end of the installation (Done, or back
  // to Ready).
  bool InstallToEnd() {
    Fm_ToviSetup->btnStart->Click();
    return PumpUntil([] { return !InstallRunning(); }, 30000);
  }
};

ui::Font FontOf(ui::WinControl* c) { return c->GetFont(); }

TEST_F(Installer, WindowAsDesigned) {
  TFm_ToviSetup* f = Fm_ToviSetup;
  EXPECT_EQ(f->Caption(), kTitle);
  EXPECT_EQ(f->ClientWidth(), 807);
  EXPECT_EQ(f->ClientHeight(), 355);
  EXPECT_EQ(f->GetBorderStyle(), ui::BorderStyle::Dialog);
  EXPECT_EQ(f->GetColor(), ui::Rgb(164, 209, 255));
  EXPECT_EQ(f->GetFont().name, L"Tahoma");
  EXPECT_EQ(f->GetFont().height, -11);
  EXPECT_TRUE(ui::test::CentredOnScreen(f->Handle()));

  struct Row {
    ui::WinControl* control;
    int left, top, width, height;  // width 0: sized to its text
    const wchar_t* font;
    int fontHeight;
    ui::Color color;
    bool bold;
  };
  const Row rows[] = {
      {f->logo_About, 34, 27, 44, 44, L"Tahoma", -11, ui::colors::WindowText, false},
      {f->label_About, 96, 24, 0, 0, L"微软雅黑", -21, ui::colors::WindowText, true},
      {f->label_CopyRight, 96, 56, 0, 0, L"Tahoma", -11, ui::colors::WindowText, false},
      {f->AALabel1, 312, 24, 243, 42, L"黑体", -40, ui::colors::White, true},
      {f->lb_title, 112, 160, 0, 0, L"黑体", -16, ui::colors::WindowText, true},
      {f->lbProgress, 216, 160, 0, 0, L"黑体", -16, ui::colors::Maroon, true},
      {f->ProgressBar1, 112, 200, 585, 25, L"Tahoma", -11, ui::colors::WindowText, false},
      {f->lbPercent, 336, 248, 113, 16, L"黑体", -16, ui::colors::Maroon, true},
      {f->btnOpenTovi, 560, 153, 137, 41, L"微软雅黑", -16, ui::colors::WindowText, true},
      {f->btnStart, 560, 264, 137, 41, L"微软雅黑", -16, ui::colors::WindowText, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(r.control->Name()));
    if (r.control == f->AALabel1) {
      // The label grows past its designed box where its glyphs and shadow
      // reach, so that nothing is cut; centred vertically, it grows both ways.
      EXPECT_EQ(r.control->Left(), r.left);
      EXPECT_LE(r.control->Top(), r.top);
      EXPECT_GE(r.control->Left() + r.control->Width(), r.left + r.width);
      EXPECT_GE(r.control->Top() + r.control->Height(), r.top + r.height);
    } else {
      EXPECT_EQ(r.control->Left(), r.left);
      EXPECT_EQ(r.control->Top(), r.top);
    }
    if (r.width && r.control != f->AALabel1) {
      EXPECT_EQ(r.control->Width(), r.width);
      EXPECT_EQ(r.control->Height(), r.height);
    }
    ui::Font font = FontOf(r.control);
    EXPECT_EQ(font.name, r.font);
    EXPECT_EQ(font.height, r.fontHeight);
    EXPECT_EQ(font.color, r.color);
    EXPECT_EQ(font.style.bold, r.bold);
    if (font.name != L"Tahoma") {
      EXPECT_EQ(font.charset, GB2312_CHARSET);
    }
  }
  EXPECT_EQ(f->label_About->Caption(), L"澄远企业浏览器");
  EXPECT_EQ(f->label_CopyRight->Caption(), kMakerNotice);
  EXPECT_LE(f->label_CopyRight->Left() + f->label_CopyRight->Width(), f->AALabel1->Left());
  EXPECT_EQ(f->AALabel1->Caption(), L"网络安装程序");
  EXPECT_EQ(f->lb_title->Caption(), L"安装内容:");
  EXPECT_EQ(f->AALabel1->Layout(), ui::VerticalAlignment::Center);
  const ui::Shadow& s = f->AALabel1->GetShadow();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.color, ui::colors::Black);
  EXPECT_EQ(s.offsetX, 1);
  EXPECT_EQ(s.offsetY, 1);
  EXPECT_EQ(s.blur, 100);
  EXPECT_EQ(f->lbPercent->GetAlignment(), ui::Alignment::Center);
  EXPECT_FALSE(f->lbPercent->AutoSize());
  for (ui::WinControl* c : {static_cast<ui::WinControl*>(f->logo_About), static_cast<ui::WinControl*>(f->label_About),
                            static_cast<ui::WinControl*>(f->label_CopyRight)}) {
    EXPECT_EQ(c->GetCursor(), ui::Cursor::HandPoint);
  }
  EXPECT_EQ(f->ProgressBar1->TabOrder(), 0);
  EXPECT_EQ(f->btnStart->TabOrder(), 1);
  EXPECT_EQ(f->btnOpenTovi->TabOrder(), 2);
  EXPECT_EQ(f->ProgressBar1->Min(), 0);
  EXPECT_EQ(f->ProgressBar1->Max(), 100);
}

TEST_F(Installer, ReadyStateAndItsScreenshot) {
  TFm_ToviSetup* f = Fm_ToviSetup;
  EXPECT_EQ(f->State(), SetupState::Ready);
  EXPECT_EQ(f->lbProgress->Caption(), L"");
  EXPECT_EQ(f->lbPercent->Caption(), L"");
  EXPECT_TRUE(f->ProgressBar1->Visible());
  EXPECT_EQ(f->ProgressBar1->Position(), 0);
  EXPECT_EQ(f->btnStart->Caption(), L"开始安装");
  EXPECT_FALSE(f->btnOpenTovi->Visible());
  EXPECT_FALSE(f->RunAutoForTest());  // no parameters: no automatic start
  EXPECT_EQ(UpGradeDataModule, nullptr);
  SaveScreenshot(L"installer_ready.png");
}

TEST_F(Installer, ProgressReportShowsPercentAndBar) {
  TFm_ToviSetup* f = Fm_ToviSetup;
  for (int p : {0, 57, 100}) {
    f->ipzZip1Progress(nullptr, L"", {}, L"x", 0, p);
    EXPECT_EQ(f->lbPercent->Caption(), std::to_wstring(p) + L"%");
    EXPECT_EQ(f->ProgressBar1->Position(), p);
  }
  // The design's own component carries the binding.
  f->ipzZip1->OnProgress(nullptr, L"", {}, L"x", 0, 42);
  EXPECT_EQ(f->lbPercent->Caption(), L"42%");
}

TEST_F(Installer, RuntimeMissingInstallsBothInOrderAndEndsDone) {
  // Every text the step label is given, as it is given.
  static std::vector<std::wstring> steps;
  steps.clear();
  HHOOK hook = SetWindowsHookExW(
      WH_CALLWNDPROC,
      [](int code, WPARAM wp, LPARAM lp) -> LRESULT {
        auto* m = reinterpret_cast<CWPSTRUCT*>(lp);
        if (code == HC_ACTION && m->message == WM_SETTEXT && Fm_ToviSetup && m->hwnd == Fm_ToviSetup->lbProgress->Handle()) {
          std::wstring t = reinterpret_cast<const wchar_t*>(m->lParam);
          if (!t.empty()) steps.push_back(t);
        }
        return CallNextHookEx(nullptr, code, wp, lp);
      },
      nullptr, GetCurrentThreadId());
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  ASSERT_TRUE(InstallDone);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 1);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi.inf"), 1);
  EXPECT_TRUE(Exists(L"c:\\tovi\\bin\\libcef.dll"));
  EXPECT_TRUE(Exists(L"c:\\tovi\\tovi.exe"));
  EXPECT_TRUE(Exists(L"c:\\tovi\\locales\\zh-CN.txt"));
  EXPECT_FALSE(Exists(PackageDir() + L"tovi.zip"));
  EXPECT_FALSE(Exists(PackageDir() + L"bin.zip"));
  EXPECT_TRUE(SameTextAscii(GetDesktopShortcutTarget(L"企业浏览器"), L"c:\\tovi\\tovi.exe"));
  // The runtime before the browser, then the shortcut and the end.
  std::vector<std::wstring> expected = {L"正在进行支持环境安装", L"正在进行企业浏览器主文件安装",
                                        L"正在创建企业浏览器桌面快捷键", L"企业浏览器安装完毕！"};
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(steps, expected);
  ASSERT_EQ(no.texts.size(), 1u);
  EXPECT_EQ(no.texts[0], L"企业浏览器安装完毕，是否要立即启动？");

  TFm_ToviSetup* f = Fm_ToviSetup;
  EXPECT_EQ(f->State(), SetupState::Done);
  EXPECT_EQ(f->lbProgress->Caption(), L"企业浏览器安装完毕！");
  EXPECT_EQ(f->lbPercent->Caption(), L"");
  EXPECT_FALSE(f->ProgressBar1->Visible());
  EXPECT_EQ(f->btnStart->Caption(), L"退出");
  EXPECT_TRUE(f->btnOpenTovi->Visible());
  // The data module goes once the agent's end notification has returned.
  EXPECT_TRUE(PumpUntil([] { return UpGradeDataModule == nullptr; }, 2000));
  SaveScreenshot(L"installer_done.png");
}

TEST_F(Installer, RuntimePresentIsLeftAlone) {
  CreateDirectoryW(L"c:\\tovi", nullptr);
  CreateDirectoryW(L"c:\\tovi\\bin", nullptr);
  ASSERT_TRUE(WriteAll(L"c:\\tovi\\bin\\libcef.dll", "installed runtime"));
  RuntimeVersionArg = L"2.0.1";  // the server's runtime is not newer
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_TRUE(InstallDone);
  EXPECT_FALSE(RuntimeMissing);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 0);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi.inf"), 1);
  EXPECT_EQ(ReadAll(L"c:\\tovi\\bin\\libcef.dll"), "installed runtime");
  EXPECT_FALSE(Exists(L"c:\\tovi\\bin\\version.txt"));
}

// A window that waits for a press puts the install folder's start-up steps
// off until it is painted; a press before that runs them first, once.
TEST_F(Installer, PressBeforeThePutOffStepsRunsThemFirst) {
  const std::wstring log = ProgramDir() + L"put-off.log";
  DeleteFileW(log.c_str());
  RunSwitches.logPath = log;
  PutOffInstallFolderOrder();
  EXPECT_FALSE(Exists(log));
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_TRUE(InstallDone);
  FinishPutOffStartup();  // done: nothing again
  TheRunLog().Close();
  RunSwitches.logPath.clear();
  std::string text = ReadAll(log);
  // The log's own first lines, then the installation's.
  EXPECT_NE(text.substr(0, text.find('\n')).find("tovisetup "), std::string::npos) << text;
  size_t mode = text.find("mode: window");
  size_t installed = text.find("installation started");
  EXPECT_NE(mode, std::string::npos) << text;
  EXPECT_EQ(text.find("mode: window", mode + 1), std::string::npos) << "opened twice:\n" << text;
  EXPECT_NE(installed, std::string::npos) << text;
  EXPECT_LT(mode, installed) << text;
}

TEST_F(Installer, OlderRuntimeNamedOnTheCommandLineIsReplaced) {
  CreateDirectoryW(L"c:\\tovi", nullptr);
  CreateDirectoryW(L"c:\\tovi\\bin", nullptr);
  ASSERT_TRUE(WriteAll(L"c:\\tovi\\bin\\libcef.dll", "old runtime"));
  RuntimeVersionArg = L"2.0.0";
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_TRUE(InstallDone);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 1);
  EXPECT_EQ(ReadAll(L"c:\\tovi\\bin\\version.txt"), "2.0.1");
  EXPECT_NE(ReadAll(L"c:\\tovi\\bin\\libcef.dll"), "old runtime");
}

// The browser's release names the runtime it needs: a runtime that would
// stay or come below it refuses the pairing, told, with nothing changed.
TEST_F(Installer, ARuntimeBelowTheBrowsersMinimumIsRefusedWithNothingChanged) {
  CreateDirectoryW(L"c:\\tovi", nullptr);
  CreateDirectoryW(L"c:\\tovi\\bin", nullptr);
  ASSERT_TRUE(WriteAll(L"c:\\tovi\\bin\\libcef.dll", "installed runtime"));
  RuntimeVersionArg = L"2.0.1";
  test::StandinRelease browser = Release(L"1.0.4", kPackages + L"tovi.zip");
  browser.runtimeMinimum = L"2.0.2";
  test::SetRelease(L"/app/tovi/tovi.inf", browser);
  BoxAnswerer ok(IDOK);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_FALSE(InstallDone);
  EXPECT_EQ(CurrentInstall().exitCode, ExitCode::InfoRefused);
  ASSERT_TRUE(PumpUntil([&ok] { return !ok.texts.empty(); }, 5000));
  EXPECT_TRUE(Contains(ok.texts[0], L"needs runtime 2.0.2 or later")) << WideToUtf8(ok.texts[0]);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 0);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi.inf"), 0);
  EXPECT_FALSE(Exists(L"c:\\tovi\\tovi.exe"));
  EXPECT_EQ(ReadAll(L"c:\\tovi\\bin\\libcef.dll"), "installed runtime");

  // A runtime that satisfies it is installed with the browser.
  test::SetRelease(L"/app/tovi/tovi_bin.inf", Release(L"2.0.2", kPackages + L"bin.zip"));
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_TRUE(InstallDone);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 1);
  EXPECT_NE(ReadAll(L"c:\\tovi\\bin\\libcef.dll"), "installed runtime");
}

TEST_F(Installer, FailuresAreToldAndStartRunsAgain) {
  struct Case {
    const char* name;
    const wchar_t* info;
    TauOutcome failure;
    const wchar_t* package;  // replaces the release's package when set
    const wchar_t* step;
    bool skipped;  // the agent went on without the package (lost-file question answered Yes)
  } cases[] = {
      {"server unreachable", L"/app/tovi/tovi_bin.inf", TauOutcome::Unreachable, nullptr, L"下载企业浏览器内核支持环境",
       false},
      {"information file refused", L"/app/tovi/tovi.inf", TauOutcome::InfoFileRefused, nullptr, L"下载企业浏览器", false},
      {"damaged browser package", L"/app/tovi/tovi.inf", TauOutcome::None, L"damaged.zip",
       L"正在进行企业浏览器主文件安装", false},
      {"damaged runtime package", L"/app/tovi/tovi_bin.inf", TauOutcome::None, L"damaged.zip",
       L"正在进行支持环境安装", false},
      {"browser package skipped", L"/app/tovi/tovi.inf", TauOutcome::None, nullptr, L"正在进行企业浏览器主文件安装",
       true},
      {"runtime package skipped", L"/app/tovi/tovi_bin.inf", TauOutcome::None, nullptr, L"正在进行支持环境安装", true},
  };
  ASSERT_TRUE(WriteAll(kPackages + L"damaged.zip", "PK\x03\x04 not a zip at all"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDone = false;
    test::ClearReleases();
    test::SetRelease(L"/app/tovi/tovi_bin.inf", Release(L"2.0.1", kPackages + L"bin.zip"));
    test::SetRelease(L"/app/tovi/tovi.inf", Release(L"1.0.3", kPackages + L"tovi.zip"));
    bool runtime = c.info == std::wstring(L"/app/tovi/tovi_bin.inf");
    test::StandinRelease bad = Release(L"9.9.9", kPackages + (c.package ? c.package : runtime ? L"bin.zip" : L"tovi.zip"),
                                       c.failure, runtime ? L"bin.zip" : L"tovi.zip");
    bad.skipped = c.skipped;
    test::SetRelease(c.info, bad);
    RemoveTree(L"c:\\tovi\\bin");
    RuntimeMissing = false;
    BoxAnswerer ok(IDOK);
    ASSERT_TRUE(InstallToEnd());
    EXPECT_FALSE(InstallDone);
    EXPECT_EQ(Fm_ToviSetup->State(), SetupState::Ready);
    EXPECT_EQ(Fm_ToviSetup->lbProgress->Caption(), L"企业浏览器安装未完成！");
    EXPECT_EQ(Fm_ToviSetup->btnStart->Caption(), L"开始安装");
    ASSERT_TRUE(PumpUntil([&ok] { return !ok.texts.empty(); }, 5000));
    EXPECT_TRUE(Contains(ok.texts[0], std::wstring(L"步骤：") + c.step)) << WideToUtf8(ok.texts[0]);
    // Nothing of either package: the runtime is not installed beside a
    // browser that failed, nor the browser without its runtime.
    EXPECT_FALSE(Exists(L"c:\\tovi\\tovi.exe"));
    EXPECT_FALSE(Exists(L"c:\\tovi\\bin\\libcef.dll"));
    EXPECT_FALSE(Exists(L"c:\\tovi\\.tovi\\stage"));
  }
  // With the server mended, Start runs the whole installation again.
  test::ClearReleases();
  test::SetRelease(L"/app/tovi/tovi_bin.inf", Release(L"2.0.1", kPackages + L"bin.zip"));
  test::SetRelease(L"/app/tovi/tovi.inf", Release(L"1.0.3", kPackages + L"tovi.zip"));
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_TRUE(InstallDone);
  EXPECT_TRUE(Exists(L"c:\\tovi\\bin\\libcef.dll"));
}

TEST_F(Installer, CancelledDownloadExtractsNothingAndStartRunsAgain) {
  test::SetRelease(L"/app/tovi/tovi.inf", Release(L"1.0.3", kPackages + L"tovi.zip", TauOutcome::Abandoned));
  BoxAnswerer ok(IDOK);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_FALSE(InstallDone);
  EXPECT_FALSE(Exists(L"c:\\tovi\\tovi.exe"));
  EXPECT_TRUE(ok.texts.empty());  // the user cancelled: nothing to tell
  EXPECT_EQ(Fm_ToviSetup->lbProgress->Caption(), L"企业浏览器安装未完成！");
  test::SetRelease(L"/app/tovi/tovi.inf", Release(L"1.0.3", kPackages + L"tovi.zip"));
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  EXPECT_TRUE(InstallDone);
  EXPECT_TRUE(Exists(L"c:\\tovi\\tovi.exe"));
}

TEST_F(Installer, SecondStartWhileInstallingDoesNothing) {
  BoxAnswerer no(IDNO);
  Fm_ToviSetup->btnStart->Click();
  Fm_ToviSetup->btnStart->Click();
  ASSERT_TRUE(PumpUntil([] { return !InstallRunning(); }, 30000));
  EXPECT_TRUE(InstallDone);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 1);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi.inf"), 1);
}

TEST_F(Installer, DownloadedPackagesCannotBeChangedBeforeTheirExtraction) {
  // Between the runtime's download and its extraction the browser package
  // is fetched; meanwhile no one may write, rename or delete the runtime.
  // Likewise the browser's package from its download to its extraction.
  DWORD writeError = 0, deleteError = 0;
  bool tried = false;
  Every attacker(5, [&] {
    if (tried || !Exists(PackageDir() + L"bin.zip") || Fm_ToviSetup->lbProgress->Caption() != L"") return false;
    tried = true;
    std::wstring path = PackageDir() + L"bin.zip";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    writeError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    deleteError = DeleteFileW(path.c_str()) ? 0 : GetLastError();
    return true;
  });
  // While the runtime is extracted, the browser's package waits its turn.
  DWORD browserWriteError = 0;
  bool triedBrowser = false;
  Every attacker2(1, [&] {
    if (triedBrowser || Fm_ToviSetup->lbProgress->Caption() != L"正在进行支持环境安装") return false;
    triedBrowser = true;
    HANDLE h = CreateFileW((PackageDir() + L"tovi.zip").c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    browserWriteError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return true;
  });
  BoxAnswerer no(IDNO);
  ASSERT_TRUE(InstallToEnd());
  ASSERT_TRUE(tried);
  EXPECT_EQ(writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_NE(deleteError, 0u);
  ASSERT_TRUE(triedBrowser);
  EXPECT_EQ(browserWriteError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(InstallDone);
  EXPECT_EQ(ReadAll(L"c:\\tovi\\bin\\version.txt"), "2.0.1");
}

// Last of the installs: it ends the application object for this process.
// Another installation holds c:\tovi: the install and the uninstall end with
// the code a distribution tool retries, not a write failure's, and nothing
// changes.
TEST_F(Installer, AnotherInstallationRunningEndsWithTheRetryCode) {
  {
    BoxAnswerer no(IDNO);
    ASSERT_TRUE(InstallToEnd());
    ASSERT_TRUE(InstallDone);
  }
  InstallDone = false;
  const std::string record = ReadAll(L"c:\\tovi\\.tovi\\installed");
  {
    zip::FileLock held(std::filesystem::path(L"c:\\tovi\\.tovi\\lock"));
    ASSERT_TRUE(held.Held());
    BoxAnswerer ok(IDOK);
    ASSERT_TRUE(InstallToEnd());
    EXPECT_FALSE(InstallDone);
    EXPECT_EQ(CurrentInstall().exitCode, ExitCode::InstallBusy);
    ASSERT_TRUE(PumpUntil([&ok] { return !ok.texts.empty(); }, 5000));
    EXPECT_TRUE(Contains(ok.texts[0], L"Another installation is running")) << WideToUtf8(ok.texts[0]);
    EXPECT_EQ(RunUninstall(false, true), ExitCode::InstallBusy);
  }
  EXPECT_TRUE(Exists(L"c:\\tovi\\tovi.exe"));
  EXPECT_EQ(ReadAll(L"c:\\tovi\\.tovi\\installed"), record);
}


TEST_F(Installer, RuntimeWaitEndsWhenTheWindowIsClosed) {
  auto slow = Release(L"2.0.1", kPackages + L"bin.zip");
  slow.answerMs = 20000;
  test::SetRelease(L"/app/tovi/tovi_bin.inf", slow);
  Every closer(300, [] {
    Fm_ToviSetup->Close();
    return true;
  });
  ULONGLONG start = GetTickCount64();
  Fm_ToviSetup->btnStart->Click();  // returns once the wait has ended
  // Well before the answer's 20 s, with room for a busy machine.
  EXPECT_LT(GetTickCount64() - start, 15000u);
  EXPECT_TRUE(ui::App().Terminated());
  EXPECT_FALSE(InstallRunning());
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi_bin.inf"), 0);
  EXPECT_EQ(test::Downloads(L"/app/tovi/tovi.inf"), 0);
}

}  // namespace
}  // namespace tovi

#include "app/Fm_ToviSetup_Unit.h"

#include <windows.h>

#include "app/run.h"
#include "app/service_run.h"
#include "app/toviUpgrade.h"
#include "base/run_log.h"
#include "base/startup_trace.h"
#include "base/text.h"
#include "setup/processes.h"
#include "setup/settings.h"
#include "setup/startup.h"
#include "setup/switches.h"
#include "tovi/version.h"
#include "ui/application.h"
#include "ui/dialogs.h"

namespace tovi {

TFm_ToviSetup* Fm_ToviSetup = nullptr;

// The same notice as the exe's version resource.
const wchar_t* const kMakerNotice = TOVI_COPYRIGHT;

namespace {

constexpr ui::Color kBackground = ui::Rgb(164, 209, 255);

ui::Font ChineseFont(const wchar_t* name, int height, ui::Color color) {
  ui::Font f;
  f.name = name;
  f.height = height;
  f.charset = GB2312_CHARSET;
  f.color = color;
  f.style.bold = true;
  f.quality = ui::FontQuality::Antialiased;
  return f;
}

// A transparent smoothed label at its designed place, sized to its text. Its
// caption comes last, once its look is set: the text is measured in its own
// font only.
ui::AALabel* MakeLabel(TFm_ToviSetup* form, const wchar_t* name, int left, int top, int width, int height) {
  auto* label = new ui::AALabel(form, form);
  label->SetName(name);
  label->SetBounds(left, top, width, height);
  label->SetAutoSize(true);  // the designed size was the placeholder's
  return label;
}

ui::Button* MakeButton(TFm_ToviSetup* form, const wchar_t* name, int left, int top, const wchar_t* caption) {
  auto* button = new ui::Button(form, form);
  button->SetName(name);
  button->SetFont(ChineseFont(L"微软雅黑", -16, ui::colors::WindowText));
  button->SetCaption(caption);
  button->SetBounds(left, top, 137, 41);
  return button;
}

// One row per state: what each control shows. A null text leaves the
// control's text as the install sequence wrote it.
struct StateLook {
  const wchar_t* progressText;
  const wchar_t* percentText;
  bool barVisible;
  const wchar_t* startCaption;
  bool openVisible;
};

const StateLook& LookOf(SetupState state) {
  static const StateLook kLooks[] = {
      /* Ready      */ {L"", L"", true, L"开始安装", false},
      /* Installing */ {nullptr, nullptr, true, L"开始安装", false},
      /* Done       */ {nullptr, L"", false, L"退出", true},
  };
  return kLooks[static_cast<int>(state)];
}

}  // namespace

TFm_ToviSetup::TFm_ToviSetup(ui::Component* AOwner) : TAppMsgFormOf<TFm_ToviSetup>(AOwner) {
  SetName(L"Fm_ToviSetup");
  SetCaption(L"企业浏览器安装升级");
  SetBorderStyle(ui::BorderStyle::Dialog);
  SetClientSize(807, 355);
  SetPosition(ui::FormPosition::ScreenCenter);
  SetColor(kBackground);
  ui::Font formFont;  // Tahoma, -11
  SetFont(formFont);

  StartupMark("form_window");

  ProgressBar1 = new ui::ProgressBar(this, this);
  ProgressBar1->SetName(L"ProgressBar1");
  ProgressBar1->SetBounds(112, 200, 585, 25);
  ProgressBar1->SetRange(0, 100);

  btnStart = MakeButton(this, L"btnStart", 560, 264, L"开始安装");
  btnStart->OnClick = [this](ui::Object* Sender) { btnStartClick(Sender); };

  ipzZip1 = std::make_unique<TipzZip>();
  ipzZip1->OnProgress = BindProgress(this, &TFm_ToviSetup::ipzZip1Progress);

  lb_title = MakeLabel(this, L"lb_title", 112, 160, 74, 16);
  lb_title->SetFont(ChineseFont(L"黑体", -16, ui::colors::WindowText));
  lb_title->SetCaption(L"安装内容:");

  lbProgress = MakeLabel(this, L"lbProgress", 216, 160, 98, 16);
  lbProgress->SetFont(ChineseFont(L"黑体", -16, ui::colors::Maroon));
  lbProgress->SetCaption(L"安装进度描述");

  StartupMark("title_labels");
  logo_About = new ui::Image(this, this);
  logo_About->SetName(L"logo_About");
  logo_About->SetTransparent(true);
  logo_About->LoadFromResource(GetModuleHandleW(nullptr), L"LOGO_ABOUT");
  logo_About->SetBounds(34, 27, 44, 44);
  logo_About->SetCursor(ui::Cursor::HandPoint);
  StartupMark("logo");

  label_About = MakeLabel(this, L"label_About", 96, 24, 168, 28);
  label_About->SetFont(ChineseFont(L"微软雅黑", -21, ui::colors::WindowText));
  label_About->SetCursor(ui::Cursor::HandPoint);
  label_About->SetCaption(L"澄远企业浏览器");

  label_CopyRight = MakeLabel(this, L"label_CopyRight", 96, 56, 152, 14);
  label_CopyRight->SetCursor(ui::Cursor::HandPoint);
  label_CopyRight->SetCaption(kMakerNotice);

  AALabel1 = MakeLabel(this, L"AALabel1", 312, 24, 243, 42);
  AALabel1->SetAutoSize(false);
  AALabel1->SetFont(ChineseFont(L"黑体", -40, ui::colors::White));
  AALabel1->SetBounds(312, 24, 243, 42);
  AALabel1->SetLayout(ui::VerticalAlignment::Center);
  ui::Shadow shadow;
  shadow.enabled = true;
  shadow.color = ui::colors::Black;
  shadow.offsetX = 1;
  shadow.offsetY = 1;
  shadow.blur = 100;
  AALabel1->SetShadow(shadow);
  AALabel1->SetCaption(L"网络安装程序");
  StartupMark("product_labels_heading");

  btnOpenTovi = MakeButton(this, L"btnOpenTovi", 560, 153, L"运行企业浏览器");
  btnOpenTovi->Hide();
  btnOpenTovi->OnClick = [this](ui::Object* Sender) { btnOpenToviClick(Sender); };

  lbPercent = MakeLabel(this, L"lbPercent", 336, 248, 113, 16);
  lbPercent->SetAutoSize(false);
  lbPercent->SetFont(ChineseFont(L"黑体", -16, ui::colors::Maroon));
  lbPercent->SetBounds(336, 248, 113, 16);
  lbPercent->SetAlignment(ui::Alignment::Center);
  lbPercent->SetCaption(L"安装百分比");

  ProgressBar1->SetTabOrder(0);
  btnStart->SetTabOrder(1);
  btnOpenTovi->SetTabOrder(2);
  StartupMark("open_button_percent");
}

TFm_ToviSetup::~TFm_ToviSetup() {
  if (Fm_ToviSetup == this) Fm_ToviSetup = nullptr;
}

void TFm_ToviSetup::SetState(SetupState state) {
  const StateLook& look = LookOf(state);
  state_ = state;
  if (look.progressText) lbProgress->SetCaption(look.progressText);
  if (look.percentText) lbPercent->SetCaption(look.percentText);
  if (state == SetupState::Ready) ProgressBar1->SetPosition(0);
  ProgressBar1->SetVisible(look.barVisible);
  btnOpenTovi->SetVisible(look.openVisible);
  btnStart->SetCaption(look.startCaption);
}

void TFm_ToviSetup::FormCreate(ui::Object* Sender) {
  TAppMsgForm::FormCreate(Sender);
  InitAppPaths();
  lbProgress->SetCaption(L"");
  lbPercent->SetCaption(L"");
  btnOpenTovi->Hide();
  RunAuto = false;
  SetState(SetupState::Ready);

  // The parameters as ever, once /log= is taken out (setup/switches.h).
  const std::vector<std::wstring>& params = RunSwitches.positional;
  CommandLineParam = params.empty() ? std::wstring() : params[0];
  if (!RunSwitches.automatic) return;
  BrowserVersionArg = RunSwitches.browserVersion;
  CommandLineParam = params.size() > 1 ? params[1] : std::wstring();
  RuntimeVersionArg = RunSwitches.runtimeVersion;

  if (!UpGradeDataModule) UpGradeDataModule = new TUpGradeDataModule(&ui::App());
  UpGradeDataModule->auAutoUpgrade_tovi->VersionNumber = BrowserVersionArg;
  UpGradeDataModule->auAutoUpgrader_ChromeBin->VersionNumber = RuntimeVersionArg;

  // A running browser is left alone here: it is ended only when a verified
  // release is about to commit (install/win/tree_guard.h), never because a
  // check starts.
  RunAuto = true;
}

void TFm_ToviSetup::FormShow(ui::Object* Sender) {
  TAppMsgForm::FormShow(Sender);
  if (!RunAuto) return;
  ui::App().ProcessMessages();
  btnStart->Click();
}

void TFm_ToviSetup::btnStartClick(ui::Object*) {
  // A press can come before the window's first quiet moment.
  FinishPutOffStartup();
  if (InstallDone) {
    Close();
    ui::App().Terminate();
    return;
  }
  // A second press while the first installation runs would restart agents
  // whose transfers or end handling are under way.
  if (InstallRunning()) return;
  if (ServiceClientMode()) {
    StartInstallThroughService();
    return;
  }
  if (GetFileAttributesW((RuntimeDir + L"\\libcef.dll").c_str()) == INVALID_FILE_ATTRIBUTES) RuntimeMissing = true;
  SetState(SetupState::Installing);
  StartInstall();
}

void TFm_ToviSetup::btnOpenToviClick(ui::Object*) {
  if (!InstallDone) return;
  if (ui::ConfirmDialog(L"企业浏览器安装完毕，是否要立即启动？") == ui::mrYes) {
    StartBrowserAfterInstall();
  }
}

void TFm_ToviSetup::ipzZip1Progress(TipzZip*, const std::wstring&, const std::vector<std::uint8_t>&,
                                    const std::wstring&, std::int64_t, std::int32_t PercentProcessed) {
  lbPercent->SetCaption(std::to_wstring(PercentProcessed) + L"%");
  ProgressBar1->SetPosition(PercentProcessed);
  ui::App().ProcessMessages();
}

}  // namespace tovi

// Runs the program's start-up and creates the main window as the program
// does (FormCreate reads the real command line), then prints what FormCreate
// decided, one "name=value" per line, and ends without showing the window.
#include <windows.h>

#include <cstdio>
#include <string>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/toviUpgrade.h"
#include "base/text.h"
#include "forms/startup.h"
#include "setup/settings.h"
#include "setup/startup.h"
#include "setup/switches.h"
#include "ui/application.h"

namespace {
void Print(const char* name, const std::wstring& value) {
  std::printf("%s=%s\n", name, tovi::WideToUtf8(value).c_str());
}
}  // namespace

int wmain() {
  tovi::RunSwitches = tovi::SwitchesOfCommandLine(GetCommandLineW());
  tovi::SetupStartup();
  tovi::FormsStartup();
  tovi::ui::Application& app = tovi::ui::App();
  app.Initialize();
  app.SetTitle(L"企业浏览器安装升级");
  app.CreateForm(&tovi::Fm_ToviSetup);
  Print("BrowserVersionArg", tovi::BrowserVersionArg);
  Print("RuntimeVersionArg", tovi::RuntimeVersionArg);
  Print("DataModule", tovi::UpGradeDataModule ? L"yes" : L"no");
  if (tovi::UpGradeDataModule) {
    Print("tovi.VersionNumber", tovi::UpGradeDataModule->auAutoUpgrade_tovi->VersionNumber);
    Print("ChromeBin.VersionNumber", tovi::UpGradeDataModule->auAutoUpgrader_ChromeBin->VersionNumber);
  }
  Print("RunAuto", tovi::Fm_ToviSetup->RunAutoForTest() ? L"true" : L"false");
  std::fflush(stdout);
  return 0;
}

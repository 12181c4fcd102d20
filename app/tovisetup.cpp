// Program entry of the installer.
#include <windows.h>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/admin.h"
#include "app/toviUpgrade.h"
#include "base/run_log.h"
#include "base/startup_trace.h"
#include "base/win/dll.h"
#include "forms/startup.h"
#include "machineinfo/netLib.h"
#include "setup/admin_switches.h"
#include "setup/startup.h"
#include "ui/application.h"
#include "updater/ui/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: never from the installer's own folder.
  tovi::win::HardenDllSearch();
  tovi::StartupMark("entry");
  // Then an installation that a kill or a power loss interrupted is finished
  // or undone, whatever this run is for; what cannot be done yet the next
  // installation tells.
  std::wstring recoveryFailure;
  tovi::RecoverInterruptedInstall(recoveryFailure);
  if (recoveryFailure.empty()) tovi::SyncAdministration();
  const tovi::AdminSwitches admin = tovi::ParseAdminSwitches(tovi::CommandLineParams());
  tovi::SourceFolder();

  // Module start-up, in dependency order.
  tovi::SetupStartup();
  tovi::StartupMark("setup_startup");
  tovi::NetLibStartup();
  tovi::StartupMark("netlib_startup");
  tovi::FormsStartup();
  tovi::UpgradeWindowsStartup();
  tovi::StartupMark("forms_and_agent_windows_startup");

  tovi::ui::Application& app = tovi::ui::App();
  app.Initialize();
  app.SetMainFormOnTaskBar(true);
  app.SetTitle(L"企业浏览器安装升级");
  tovi::StartupMark("application_initialized");
  if (!admin.error.empty()) {
    tovi::LogLine(L"Command line refused: " + admin.error);
    if (!tovi::RunIsSilent()) app.ShowMessageBox(admin.error, app.Title(), MB_OK | MB_ICONERROR);
    return tovi::ExitValue(tovi::ExitCode::Usage);
  }
  if (admin.uninstall) return tovi::ExitValue(tovi::RunUninstall(admin.purge, tovi::RunIsSilent()));
  app.CreateForm(&tovi::Fm_ToviSetup);
  tovi::StartupMark("main_form_created");
  app.Run();
  return 0;
}

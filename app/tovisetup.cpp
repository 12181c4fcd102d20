// Program entry of the installer.
#include <windows.h>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/toviUpgrade.h"
#include "base/win/dll.h"
#include "forms/startup.h"
#include "machineinfo/netLib.h"
#include "setup/startup.h"
#include "ui/application.h"
#include "updater/ui/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: never from the installer's own folder.
  tovi::win::HardenDllSearch();
  // Then an installation that a kill or a power loss interrupted is finished
  // or undone, whatever this run is for; what cannot be done yet the next
  // installation tells.
  std::wstring recoveryFailure;
  tovi::RecoverInterruptedInstall(recoveryFailure);

  // Module start-up, in dependency order.
  tovi::SetupStartup();
  tovi::NetLibStartup();
  tovi::FormsStartup();
  tovi::UpgradeWindowsStartup();

  tovi::ui::Application& app = tovi::ui::App();
  app.Initialize();
  app.SetMainFormOnTaskBar(true);
  app.SetTitle(L"企业浏览器安装升级");
  app.CreateForm(&tovi::Fm_ToviSetup);
  app.Run();
  return 0;
}

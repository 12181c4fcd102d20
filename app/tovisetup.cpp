// Program entry of the installer.
#include <windows.h>

#include "base/win/dll.h"
#include "forms/startup.h"
#include "machineinfo/netLib.h"
#include "setup/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: never from the installer's own folder.
  tovi::win::HardenDllSearch();

  // Module start-up, in dependency order.
  tovi::SetupStartup();
  tovi::NetLibStartup();
  tovi::FormsStartup();
  return 0;
}

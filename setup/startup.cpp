#include "setup/startup.h"

#include <windows.h>

#include "base/text.h"
#include "base/win/dll.h"
#include "setup/cmdline.h"
#include "setup/format_settings.h"

namespace tovi {

bool IsWin64() {
#ifdef _WIN64
  return true;
#else
  // Looked up, not imported: the export is missing on early systems.
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto isWow64 = win::GetProc<IsWow64ProcessFn>(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process");
  BOOL wow64 = FALSE;
  return isWow64 && isWow64(GetCurrentProcess(), &wow64) && wow64;
#endif
}

void InitAppPaths() {
  std::wstring dir = ProgramDir();
  if (!dir.empty()) SetCurrentDirectoryW(dir.c_str());
}

std::wstring GetCmdParam(int Index) {
  if (Index == 0) return ProgramPath();
  return CommandLineParamAt(GetCommandLineW(), Index);
}

void SetupStartup() {
  InitAppPaths();
  ApplyInstallerFormatSettings();
}

}  // namespace tovi

// Program entry of the installer.
#include <windows.h>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/admin.h"
#include "app/machine_policy.h"
#include "app/run.h"
#include "app/status.h"
#include "app/service_run.h"
#include "app/toviUpgrade.h"
#include "base/run_log.h"
#include "base/startup_trace.h"
#include "base/win/dll.h"
#include "forms/startup.h"
#include "machineinfo/netLib.h"
#include "service/win/elevation.h"
#include "setup/admin_switches.h"
#include "setup/startup.h"
#include "setup/switches.h"
#include "ui/application.h"
#include "updater/ui/startup.h"

namespace {

void CALLBACK OnceShown(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  // In the order of a run that does them before its window.
  tovi::FinishPutOffStartup();
  tovi::ReleaseIdentityGathering();
}

// A command line the program cannot take: logged, told by hand, exit 2.
int EndWithUsage(const std::wstring& error, bool silent) {
  tovi::LogLine(L"usage: " + error + L"; " + tovi::SwitchesUsage());
  if (!silent) {
    MessageBoxW(nullptr, (L"命令行参数无效：" + error + L"\n\n" + tovi::SwitchesUsage()).c_str(), L"企业浏览器安装升级",
                MB_OK | MB_ICONERROR);
  }
  return tovi::EndRun(tovi::ExitCode::Usage);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a DLL: never from the installer's own folder.
  tovi::win::HardenDllSearch();
  tovi::StartupMark("entry");
  if (tovi::IsServiceCommandLine(tovi::CommandLineParams())) return tovi::RunAsUpdateService();
  tovi::RunSwitches = tovi::SwitchesOfCommandLine(GetCommandLineW());
  const tovi::AdminSwitches admin = tovi::ParseAdminSwitches(tovi::CommandLineParams());
  // /status only reads, at any level: never an upgrade of an unelevated run.
  if (tovi::RunSwitches.status && tovi::RunSwitches.error.empty() && admin.error.empty() && !admin.uninstall) {
    // Before the log opens: the policy may name its folder.
    tovi::LoadMachinePolicy();
    tovi::SourceFolder();
    const tovi::ExitCode code = tovi::RunStatus();
    tovi::TheRunLog().Final(std::wstring(L"status: exit code ") + std::to_wstring(tovi::ExitValue(code)));
    tovi::TheRunLog().Close();
    return tovi::ExitValue(code);
  }
  // Without administrators' rights nothing below may touch c:\tovi.
  if (tovi::service::TakesUnelevatedPath(tovi::RunsElevated())) return tovi::RunUnelevated();
  // Before the log opens: the policy may name its folder.
  tovi::LoadMachinePolicy();
  const bool silent = tovi::RunSwitches.silent;
  if (!tovi::RunSwitches.error.empty()) {
    // As every run that does not wait for a press: the log in its default
    // place only once the install folder is judged.
    tovi::PutInstallFolderInOrder();
    return EndWithUsage(tovi::RunSwitches.error, silent);
  }
  // A window that waits for a press has no use for the install folder until
  // then: it is put in order once the window is painted (or at the press, or
  // at the end, whichever comes first). Every other run needs it at once.
  const bool plainWindow = !silent && !admin.uninstall && !tovi::RunSwitches.automatic && admin.error.empty();
  if (plainWindow) {
    tovi::PutOffInstallFolderOrder();
  } else {
    tovi::PutInstallFolderInOrder();
  }
  if (!admin.error.empty()) return EndWithUsage(admin.error, silent);
  if (tovi::BrowserStartedRunStopped()) return tovi::EndRun(tovi::ExitCode::NothingToDo);
  tovi::SourceFolder();
  tovi::StartupMark("source_folder");

  // Module start-up, in dependency order.
  tovi::SetupStartup();
  tovi::StartupMark("setup_startup");
  // With a window, the identity is gathered once the window is up.
  tovi::NetLibStartup(tovi::ResolveHostName, !silent);
  tovi::StartupMark("netlib_startup");
  tovi::FormsStartup();
  // Unattended, the agents keep their default view: no window, no question.
  if (!silent) tovi::UpgradeWindowsStartup();
  tovi::StartupMark("forms_and_agent_windows_startup");

  if (silent && admin.uninstall) return tovi::EndRun(tovi::RunUninstall(admin.purge, true));
  if (silent) return tovi::EndRun(tovi::RunSilent());

  tovi::ui::Application& app = tovi::ui::App();
  app.Initialize();
  app.SetMainFormOnTaskBar(true);
  app.SetTitle(L"企业浏览器安装升级");
  tovi::StartupMark("application_initialized");
  if (admin.uninstall) {
    tovi::ReleaseIdentityGathering();
    return tovi::EndRun(tovi::RunUninstall(admin.purge, false));
  }
  app.CreateForm(&tovi::Fm_ToviSetup);
  tovi::StartupMark("main_form_created");
  // A thread timer's message comes only once nothing else is waiting, the
  // window's first paint included.
  SetTimer(nullptr, 0, 0, &OnceShown);
  app.Run();
  tovi::FinishPutOffStartup();
  return tovi::EndRun(tovi::WindowRunExitCode());
}

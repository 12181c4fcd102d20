#include "app/service_run.h"

#include <windows.h>

#include <deque>
#include <mutex>
#include <thread>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/admin.h"
#include "app/machine_policy.h"
#include "app/run.h"
#include "app/toviUpgrade.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/program_path.h"
#include "forms/startup.h"
#include "machineinfo/netLib.h"
#include "service/relaunch.h"
#include "service/win/client.h"
#include "service/win/elevation.h"
#include "service/win/host.h"
#include "setup/admin_switches.h"
#include "setup/processes.h"
#include "setup/settings.h"
#include "setup/shortcut.h"
#include "setup/startup.h"
#include "setup/switches.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "updater/ui/startup.h"

namespace tovi {

namespace {

// A request's wait covers the service's start (its recovery of an
// interrupted installation included) on a slow machine.
constexpr unsigned long kServiceStartMs = 5 * 60 * 1000;
// The service waits this long for a first well-formed request.
constexpr unsigned long kServiceIdleMs = 2 * 60 * 1000;

const wchar_t* const kNotFinished = L"企业浏览器安装未完成！";
const wchar_t* const kServiceBusy = L"另一个安装正在进行，请稍后再试。";

bool clientMode = false;
ExitCode clientExit = ExitCode::Cancelled;

std::wstring HintsText(const service::UpgradeRequest& r) {
  return (r.browserVersion.empty() ? L"" : L" tovi=" + r.browserVersion) +
         (r.runtimeVersion.empty() ? L"" : L" bin=" + r.runtimeVersion);
}

service::UpgradeRequest RequestOfRun() {
  // Only what the request can carry: a hint that is no version is dropped.
  return {service::HintOrEmpty(RunSwitches.browserVersion), service::HintOrEmpty(RunSwitches.runtimeVersion)};
}

// The service's answer as this run's exit code, logged.
ExitCode ExitOfAnswer(const service::ServiceOutcome& o) {
  switch (o.answer) {
    case service::ServiceAnswer::Ended:
      LogLine(L"update service: the installation ended with exit code " + std::to_wstring(o.exitCode) +
              L" (its log: c:\\tovi\\.tovi\\logs\\tovisetup.log)");
      return static_cast<ExitCode>(o.exitCode);
    case service::ServiceAnswer::Busy:
      LogLine(L"update service: busy with another request");
      return ExitCode::ServiceBusy;
    case service::ServiceAnswer::Refused:
      LogLine(L"update service: the request was refused: " + o.why);
      return ExitCode::InternalError;
    case service::ServiceAnswer::NoService:
    case service::ServiceAnswer::Unreachable:
    case service::ServiceAnswer::Failed:
      LogLine(L"update service: " + o.why);
      return ExitCode::InternalError;
  }
  return ExitCode::InternalError;
}

ExitCode Relaunch() {
  std::wstring why;
  std::vector<std::wstring> dropped;
  const std::vector<std::wstring> params = service::RelaunchParams(CommandLineParams(), dropped);
  // A path the user chose would have the administrator's copy write,
  // rotate or read there.
  for (const std::wstring& p : dropped) LogLine(L"not given to the elevated copy: " + p);
  LogLine(L"not elevated, no update service to ask: relaunched elevated");
  int code = service::RelaunchElevated(ProgramPath(), service::JoinParams(params), why);
  if (code == -1) {
    LogLine(L"the elevation's prompt was declined");
    return ExitCode::ElevationDeclined;
  }
  if (code == -2) {
    LogLine(L"the elevated copy cannot be started: " + why);
    return ExitCode::InternalError;
  }
  LogLine(L"the elevated copy ended with exit code " + std::to_wstring(code));
  return static_cast<ExitCode>(code);
}

// What the service's thread hands the window: replies, then the outcome.
struct Feed {
  std::mutex mutex;
  std::deque<service::Reply> replies;
  bool ended = false;
  service::ServiceOutcome outcome;
};
Feed feed;
bool feedRunning = false;

void EndInWindow(const service::ServiceOutcome& o) {
  feedRunning = false;
  if (o.answer == service::ServiceAnswer::Unreachable) {
    // Whoever holds the service's pipe must not keep the upgrade from
    // happening: the same as with no service.
    LogLine(L"update service: not reached (" + o.why + L"); relaunched elevated instead");
    if (Fm_ToviSetup) Fm_ToviSetup->Hide();
    clientExit = Relaunch();
    ui::App().Terminate();
    return;
  }
  clientExit = ExitOfAnswer(o);
  TFm_ToviSetup* form = Fm_ToviSetup;
  if (!form) return;
  if (clientExit == ExitCode::Installed) {
    InstallDone = true;
    form->SetState(SetupState::Done);
    if (ui::ConfirmDialog(L"企业浏览器安装完毕，是否要立即启动？") == ui::mrYes) StartBrowserAsUser();
    return;
  }
  form->SetState(SetupState::Ready);
  form->lbProgress->SetCaption(kNotFinished);
  std::wstring text = clientExit == ExitCode::ServiceBusy ? std::wstring(kServiceBusy)
                                                          : std::wstring(kNotFinished) + L"\n\n退出代码：" +
                                                                std::to_wstring(ExitValue(clientExit));
  ui::ShowMessage(text);
}

void CALLBACK DrainFeed(HWND, UINT, UINT_PTR timer, DWORD) {
  std::deque<service::Reply> replies;
  bool ended = false;
  service::ServiceOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(feed.mutex);
    replies.swap(feed.replies);
    ended = feed.ended;
    outcome = feed.outcome;
  }
  for (const service::Reply& r : replies) {
    if (!Fm_ToviSetup) break;
    if (r.kind == service::ReplyKind::Step) {
      Fm_ToviSetup->lbProgress->SetCaption(r.text);
    } else if (r.kind == service::ReplyKind::Percent) {
      Fm_ToviSetup->lbPercent->SetCaption(std::to_wstring(r.number) + L"%");
      Fm_ToviSetup->ProgressBar1->SetPosition(r.number);
    }
  }
  if (!ended) return;
  KillTimer(nullptr, timer);
  EndInWindow(outcome);
}

}  // namespace

bool IsServiceCommandLine(const std::vector<std::wstring>& params) {
  return params.size() == 1 && SameTextAscii(params[0], service::kServiceSwitch);
}

int RunAsUpdateService() {
  // The test hook is the caller's, never the service's.
  SetEnvironmentVariableW(service::kUnelevatedHook, nullptr);
  RunSwitches = Switches{};
  RunSwitches.silent = true;
  // The machine's policies apply to the service's runs as to any other: its
  // server, proxy, log folder and whether automatic upgrades may run.
  LoadMachinePolicy();
  std::wstring why;
  if (!service::StartService(why)) {
    OpenRunLog(RunSwitches);
    LogLine(L"update service: " + why);
    return EndRun(ExitCode::Usage);
  }
  // Judged, logged and recovered first, as every run: a service killed
  // mid-install is mended by its next start.
  PutInstallFolderInOrder();
  if (!service::OpenPipe(why)) {
    LogLine(L"update service: " + why + L"; stopped");
    return EndRun(ExitCode::InternalError);
  }
  LogLine(L"update service: started; waiting for a request");
  SetupStartup();
  NetLibStartup(ResolveHostName, false);
  FormsStartup();
  std::optional<service::AcceptedRequest> accepted = service::WaitForRequest(kServiceIdleMs);
  if (!accepted) {
    LogLine(L"update service: no request; stopped");
    service::Finish(ExitValue(ExitCode::NothingToDo));
    return EndRun(ExitCode::NothingToDo);
  }
  LogLine(L"update service: request from " + accepted->user + L": upgrade" + HintsText(accepted->request));
  LogMachinePolicy();
  if (!policy::AutomaticRunAllowed(MachinePolicy().Mode())) {
    LogLine(L"UpdateMode is " + MachinePolicy().Of(policy::Id::UpdateMode).value +
            L" (policy): the service installs nothing and ends no program");
    service::Finish(ExitValue(ExitCode::NothingToDo));
    return EndRun(ExitCode::NothingToDo);
  }
  // The caller's hints are logged, never believed: what is installed is
  // what the record says.
  RunSwitches.automatic = true;
  ExitCode code = RunSilent();
  LogLine(L"update service: request from " + accepted->user + L" ended: " + ExitCodeName(code) + L", exit code " +
          std::to_wstring(ExitValue(code)));
  service::Finish(ExitValue(code));
  return EndRun(code);
}

bool ServiceClientMode() { return clientMode; }

int RunUnelevated() {
  clientMode = true;
  LeaveInstallFolderAlone();
  const bool silent = RunSwitches.silent;
  const AdminSwitches admin = ParseAdminSwitches(CommandLineParams());
  std::wstring usage = !RunSwitches.error.empty() ? RunSwitches.error : admin.error;
  if (!usage.empty()) {
    LogLine(L"usage: " + usage + L"; " + SwitchesUsage());
    if (!silent)
      MessageBoxW(nullptr, (L"命令行参数无效：" + usage + L"\n\n" + SwitchesUsage()).c_str(), L"企业浏览器安装升级",
                  MB_OK | MB_ICONERROR);
    return EndRun(ExitCode::Usage);
  }
  // The service takes upgrades alone: an uninstall or a source folder needs
  // an administrator.
  const bool viaService = !admin.uninstall && admin.source.empty() && service::UpdateServicePresent();
  LogLine(std::wstring(L"not elevated: ") + (viaService ? L"the update service is asked" : L"no update service"));
  if (!viaService) {
    if (silent) return EndRun(ExitCode::NotElevated);
    return EndRun(Relaunch());
  }
  if (silent) {
    service::ServiceOutcome o = service::AskUpdateService(
        RequestOfRun(),
        [](const service::Reply& r) {
          if (r.kind == service::ReplyKind::Step) LogLine(L"update service: step \"" + r.text + L"\"");
        },
        kServiceStartMs);
    if (o.answer == service::ServiceAnswer::Unreachable) {
      // Unattended as with no service: nobody could answer the prompt.
      LogLine(L"update service: not reached (" + o.why + L"); as with no service");
      return EndRun(ExitCode::NotElevated);
    }
    return EndRun(ExitOfAnswer(o));
  }
  SetupStartup();
  NetLibStartup(ResolveHostName, true);
  FormsStartup();
  UpgradeWindowsStartup();
  ui::Application& app = ui::App();
  app.Initialize();
  app.SetMainFormOnTaskBar(true);
  app.SetTitle(L"企业浏览器安装升级");
  app.CreateForm(&Fm_ToviSetup);
  ReleaseIdentityGathering();
  app.Run();
  if (InstallDone) clientExit = ExitCode::Installed;
  return EndRun(clientExit);
}

void StartInstallThroughService() {
  if (feedRunning || !Fm_ToviSetup) return;
  feedRunning = true;
  Fm_ToviSetup->SetState(SetupState::Installing);
  Fm_ToviSetup->lbProgress->SetCaption(L"正在连接企业浏览器更新服务");
  {
    std::lock_guard<std::mutex> lock(feed.mutex);
    feed.replies.clear();
    feed.ended = false;
  }
  const service::UpgradeRequest request = RequestOfRun();
  LogLine(L"update service: asked to upgrade" + HintsText(request));
  std::thread([request] {
    service::ServiceOutcome o = service::AskUpdateService(
        request,
        [](const service::Reply& r) {
          std::lock_guard<std::mutex> lock(feed.mutex);
          feed.replies.push_back(r);
        },
        kServiceStartMs);
    std::lock_guard<std::mutex> lock(feed.mutex);
    feed.outcome = o;
    feed.ended = true;
  }).detach();
  SetTimer(nullptr, 0, 100, &DrainFeed);
}

void StartBrowserAsUser() {
  std::wstring why;
  if (!service::StartAsUser(InstallDir + BrowserExeName, why)) LogLine(L"the browser cannot be started: " + why);
}

void StartBrowserAfterInstall() {
  if (ServiceClientMode()) return StartBrowserAsUser();
  if (!RunSwitches.relaunched) {
    RunElevated(InstallDir + BrowserExeName, L"", nullptr);
    return;
  }
  // Elevated only for the installation: the browser is the desktop user's,
  // or it is not started at all.
  std::wstring why;
  if (service::StartAsDesktopUser(InstallDir + BrowserExeName, why)) {
    LogLine(L"the browser was started as the desktop's user");
  } else {
    LogLine(L"the browser cannot be started as the desktop's user, it is not started: " + why);
  }
}

}  // namespace tovi

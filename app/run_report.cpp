#include "app/run_report.h"

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/admin.h"
#include "app/machine_policy.h"
#include "app/run.h"
#include "app/toviUpgrade.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/os_error.h"
#include "fleet/report.h"
#include "fleet/win/report_request.h"
#include "fleet/win/run_record.h"
#include "dist_settings.h"
#include "install/transaction.h"
#include "setup/settings.h"
#include "setup/switches.h"
#include "tovi/version.h"
#include "updater/platform.h"
#include "updater/url.h"
#include "updater/win/system_platform.h"

namespace tovi {
namespace {

struct Versions {
  std::wstring browser, runtime;
};

Versions RecordedVersions() {
  Versions v;
  for (const InstalledPackage& p : ReadInstallRecord(InstallDir)) {
    if (p.name == L"browser") v.browser = p.version;
    if (p.name == L"runtime") v.runtime = p.version;
  }
  return v;
}

std::optional<Versions> versionsBefore;

// Whether the run asked the distribution server: an install that got past
// its first step, or ended saying what the server answered.
bool ReachedServer(ExitCode code) {
  // An install from a folder (/source=) asks no server.
  if (RunSwitches.uninstall || !SourceFolder().empty()) return false;
  switch (code) {
    case ExitCode::Usage:
    case ExitCode::ServerUnreachable:
    case ExitCode::NotElevated:
      return false;
    case ExitCode::NothingToDo:
    case ExitCode::InfoRefused:
    case ExitCode::ReleaseStale:
    case ExitCode::ReleasesNotFresh:
      return true;
    default:
      return CurrentInstall().step > InstallStep::Folders;
  }
}

// The report's GET is given this long, answer or not; never retried.
constexpr auto kReportLimit = std::chrono::seconds(2);

std::int64_t RunMilliseconds() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& f) { return (static_cast<std::int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  std::int64_t ms = (ticks(now) - ticks(created)) / 10000;
  return ms > 0 ? ms : 0;
}

// One best-effort GET of the report address beside the information files;
// its answer changes nothing.
void SendRunReport(const fleet::RunRecord& run) {
  if (!fleet::RunReportAllowed()) {
    LogLine(L"report: turned off by policy");
    return;
  }
  fleet::Report report;
  report.id = WideToUtf8(fleet::MachineReportId());
  if (report.id.empty()) {
    LogLine(L"report: not sent, the machine has no id yet");
    return;
  }
  report.browser = WideToUtf8(run.browserAfter);
  report.runtime = WideToUtf8(run.runtimeAfter);
  report.installer = WideToUtf8(run.installer);
  report.outcome = WideToUtf8(run.outcome);
  report.code = run.exitCode;
  report.step = WideToUtf8(run.step);
  report.duration_ms = RunMilliseconds();
  // To the server the agents asked, the way they asked it.
  const policy::Effective& machine = MachinePolicy();
  const std::string server = machine.FromPolicy(policy::Id::UpdateServer)
                                 ? WideToUtf8(L"https://" + machine.ServerAuthority() + machine.ServerPathPrefix())
                                 : std::string("https://") + dist::kHost;
  std::optional<updater::HttpsUrl> url =
      updater::ParseHttpsUrl(server + "/app/tovi/report?" + fleet::ReportQuery(report), false);
  if (!url) return;

  fleet::ReportAnswer answer = fleet::SendReport(updater::NewInetConnection(PolicyProxyRoute()), *url, kReportLimit);
  switch (answer.kind) {
    case fleet::ReportAnswer::Answered: LogLine(L"report: sent, HTTP " + std::to_wstring(answer.http)); break;
    case fleet::ReportAnswer::Unreachable: LogLine(L"report: not sent, the server cannot be reached"); break;
    case fleet::ReportAnswer::NoAnswer: LogLine(L"report: no answer within 2 s, given up"); break;
  }
}

}  // namespace

const wchar_t* RunStepWord(ExitCode code) {
  if (RunSwitches.uninstall) return L"uninstall";
  switch (code) {
    case ExitCode::Usage:
    case ExitCode::NotElevated:
      return L"start";
    case ExitCode::InfoRefused:
    case ExitCode::ReleaseStale:
    case ExitCode::ReleasesNotFresh:
    case ExitCode::NothingToDo:
      return L"check";
    case ExitCode::ProgramRunning:
      return L"close";
    default:
      break;
  }
  switch (CurrentInstall().step) {
    case InstallStep::Idle: return L"start";
    case InstallStep::Folders: return L"check";
    case InstallStep::RuntimeDownload:
    case InstallStep::BrowserDownload: return L"download";
    case InstallStep::Staging: return L"verify";
    case InstallStep::Commit:
    case InstallStep::Shortcut: return L"install";
    case InstallStep::Done: return L"done";
  }
  return L"";
}

void NoteVersionsBeforeRun() {
  if (!versionsBefore) versionsBefore = RecordedVersions();
}

void RecordRunEnd(ExitCode code) {
  Versions after = RecordedVersions();
  Versions before = versionsBefore.value_or(after);
  fleet::RunRecord run;
  run.exitCode = ExitValue(code);
  run.outcome = Utf8ToWide(fleet::OutcomeWord(run.exitCode));
  if (code == ExitCode::Installed && RunSwitches.uninstall) run.outcome = L"uninstalled";
  run.step = RunStepWord(code);
  run.browserBefore = before.browser;
  run.browserAfter = after.browser;
  run.runtimeBefore = before.runtime;
  run.runtimeAfter = after.runtime;
  run.installer = TOVI_VERSION_TEXT;
  run.logPath = TheRunLog().Path().wstring();
  run.reachedServer = ReachedServer(code);
  GetSystemTime(&run.endUtc);

  DWORD rc = fleet::WriteRunEvent(run);
  if (rc != ERROR_SUCCESS) LogLine(L"event log: the run's entry cannot be written: " + win::SystemErrorMessage(rc));
  LONG st = fleet::WriteUpdateStatus(run);
  if (st != ERROR_SUCCESS) {
    LogLine(std::wstring(L"status: ") + fleet::kStatusKey + L" cannot be written: " +
            win::SystemErrorMessage(static_cast<DWORD>(st)));
  }
  if (run.reachedServer) SendRunReport(run);
}

}  // namespace tovi

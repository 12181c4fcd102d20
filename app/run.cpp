#include "app/run.h"

#include <windows.h>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/admin.h"
#include "app/machine_policy.h"
#include "app/run_report.h"
#include "app/service_run.h"
#include "install/win/folder_access.h"
#include "install/win/run_temp.h"
#include "app/toviUpgrade.h"
#include "base/run_log.h"
#include "base/startup_trace.h"
#include "base/win/program_path.h"
#include "setup/processes.h"
#include "setup/settings.h"
#include "setup/shortcut.h"
#include "setup/startup.h"
#include "install/transaction.h"
#include "service/win/host.h"
#include "service/win/registration.h"
#include "tovi/version.h"
#include "ui/application.h"

namespace tovi {
namespace {

const wchar_t* OutcomeName(ExitCode code) {
  if (code == ExitCode::Installed && RunSwitches.uninstall) return L"uninstalled";
  return ExitCodeName(code);
}

const wchar_t kTempLogName[] = L"tovisetup.log";

// The account's temporary folder, with its trailing backslash.
std::wstring TempFolder() {
  wchar_t path[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  return n > 0 && n <= MAX_PATH ? std::wstring(path, n) : std::wstring();
}

}  // namespace

std::wstring DefaultLogPath() { return InstallDir + kStateFolderName + L"\\logs\\tovisetup.log"; }

bool RunsElevated() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins))
    return false;
  // A filtered token (UAC without elevation) holds the group for denying only.
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

void OpenRunLog(const Switches& switches) {
  RunLog& log = TheRunLog();
  if (log.IsOpen()) return;
  std::wstring path = switches.logPath;
  std::wstring note;
  bool ownTemp = false;
  if (path.empty() && ServiceClientMode()) {
    // Not elevated: the account's own temporary folder by its name, as any
    // program of the user's; the run's held folder is for elevated runs, and
    // one only administrators may write would refuse this run its log.
    note = L"not elevated: this run's log is in the account's temporary folder";
    ownTemp = true;
  } else if (path.empty() && switches.uninstall) {
    // The uninstall removes the default place with the rest of the tree.
    note = L"an uninstall removes " + InstallDir + L": this run's log is in the temporary folder";
  } else if (path.empty()) {
    // Below .tovi only once this run has judged the install folder: before
    // that nothing in it may be opened, and a folder of another's making is
    // renamed aside.
    if (InstallRootJudged(InstallDir)) {
      try {
        PrepareProtectedFolder(InstallDir + kStateFolderName + L"\\logs", true);
        path = DefaultLogPath();
      } catch (const std::exception& e) {
        note = L"the default log folder cannot be used: " + ErrorMessageOf(e);
      }
    } else {
      note = InstallDir + L" is not judged yet: this run's log is in the temporary folder";
    }
  }
  if (ownTemp) {
    const std::wstring temp = TempFolder();
    if (temp.empty() || !log.Open(std::filesystem::path(temp + kTempLogName))) return;
  } else if (path.empty()) {
    // The account's temporary folder, whose entries its unelevated side may
    // swap for links: a folder this run makes and holds, the log made in it.
    std::wstring why;
    std::FILE* file = CreateStreamInRunTemp(kTempLogName, why);
    if (!file || !log.Adopt(file, std::filesystem::path(RunTempFolder(why) + L"\\" + kTempLogName))) return;
  } else if (!log.Open(std::filesystem::path(path))) {
    return;
  }
  log.Line(std::wstring(L"tovisetup ") + TOVI_VERSION_TEXT + (sizeof(void*) == 8 ? L" (64-bit)" : L" (32-bit)") +
           L": " + GetCommandLineW());
  const wchar_t* mode = switches.uninstall   ? (switches.silent ? L"uninstall, silent" : L"uninstall")
                       : switches.silent      ? L"silent"
                       : switches.automatic ? L"window, started by the browser"
                                            : L"window";
  log.Line(std::wstring(L"mode: ") + mode + L"; program " + ProgramPath());
  log.Line(std::wstring(L"account: ") + (RunsAsLocalSystem() ? L"LocalSystem" : L"a user") +
           (RunsElevated() ? L", elevated" : L", not elevated"));
  if (!note.empty()) log.Line(note);
}

namespace {
enum class FolderOrder { NotDone, PutOff, Done };
FolderOrder folderOrder = FolderOrder::NotDone;
bool rootHeld = false;
}  // namespace

bool InstallFolderHeld() { return rootHeld; }

void PutInstallFolderInOrder() {
  if (folderOrder == FolderOrder::Done) return;
  folderOrder = FolderOrder::Done;
  // The root judgement comes first: nothing reads or writes in c:\tovi (its
  // log folder, the recovery's journal, the record the entry follows) until
  // it is the administrators' and its state folder is theirs alone.
  std::wstring judgement;
  bool judged = false;
  bool serviceDropped = false;
  std::wstring serviceWhy;
  const bool rootAbsent = GetFileAttributesW(InstallDir.c_str()) == INVALID_FILE_ATTRIBUTES;
  try {
    TreeOutcome outcome = SecureInstallRoot(InstallDir);
    judged = true;
    // The registration names no tree that is gone or was another's: an
    // install registers it again once it is the administrators'.
    // (Not by the service itself: it is the one registered.)
    if ((rootAbsent || !outcome.renamedAside.empty()) && !IsServiceCommandLine(CommandLineParams()))
      serviceDropped = service::RemoveUpdateService(serviceWhy);
    judgement = L"install folder judged: " +
                (outcome.renamedAside.empty() ? std::wstring(L"the administrators'")
                                              : L"another's, renamed to " + outcome.renamedAside) +
                (outcome.stateAside.empty() ? L"" : L"; its state moved aside to " + outcome.stateAside);
  } catch (const std::exception& e) {
    rootHeld = HeldByAnother(e);
    judgement = std::wstring(L"install folder not judged, nothing in it used") +
                (rootHeld ? L" (held open by another program)" : L"") + L": " + ErrorMessageOf(e);
  }
  StartupMark("install_folder_judged");
  OpenRunLog(RunSwitches);
  StartupMark("run_log_opened");
  LogMachinePolicy();
  LogLine(judgement);
  if (!serviceWhy.empty()) LogLine(L"update service: not removed: " + serviceWhy);
  if (serviceDropped && !rootAbsent) LogLine(L"update service: removed with the tree that was another's");
  if (!judged) return;
  std::wstring recoveryFailure;
  RecoverInterruptedInstall(recoveryFailure);
  StartupMark("recovery_checked");
  NoteVersionsBeforeRun();
  if (recoveryFailure.empty()) SyncAdministration();
  StartupMark("administration_synced");
}

void PutOffInstallFolderOrder() {
  if (folderOrder == FolderOrder::NotDone) folderOrder = FolderOrder::PutOff;
}

void LeaveInstallFolderAlone() {
  folderOrder = FolderOrder::Done;
  OpenRunLog(RunSwitches);
}

void FinishPutOffStartup() {
  if (folderOrder == FolderOrder::PutOff) PutInstallFolderInOrder();
}

ExitCode RunSilent() {
  ui::Application& app = ui::App();
  app.Initialize();
  app.SetTitle(L"企业浏览器安装升级");
  InitAppPaths();
  if (!RunsElevated()) return ExitCode::NotElevated;
  BrowserVersionArg = RunSwitches.browserVersion;
  RuntimeVersionArg = RunSwitches.runtimeVersion;
  // A running browser is ended only by the commit's clearance, once a
  // verified release is about to go in: a run with nothing for this
  // machine leaves it running.
  RuntimeMissing = GetFileAttributesW((RuntimeDir + L"\\libcef.dll").c_str()) == INVALID_FILE_ATTRIBUTES;
  StartInstall();
  // No window: this loop carries the agents' answers, their end and the
  // release of the data module, as the application's loop would.
  while (!InstallSettled()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    ProcessPendingMessages();
  }
  return CurrentInstall().exitCode;
}

ExitCode WindowRunExitCode() {
  const InstallState& state = CurrentInstall();
  if (InstallDone) return ExitCode::Installed;
  if (state.outcome == InstallOutcome::NotFinished || state.outcome == InstallOutcome::NothingNewer)
    return state.exitCode;
  return ExitCode::Cancelled;
}

int EndRun(ExitCode code) {
  RecordRunEnd(code);
  TheRunLog().Final(std::wstring(L"outcome: ") + OutcomeName(code) + L", exit code " +
                    std::to_wstring(ExitValue(code)));
  TheRunLog().Close();
  return ExitValue(code);
}

}  // namespace tovi

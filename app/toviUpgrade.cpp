#include "app/toviUpgrade.h"

#include "app/service_run.h"

#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/Fm_ToviSetup_Unit.h"
#include "app/admin.h"
#include "app/machine_policy.h"
#include "install/win/delta_source.h"
#include "install/win/folder_access.h"
#include "install/win/tree_guard.h"
#include "app/version_rules.h"
#include "base/exception.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/program_path.h"
#include "base/win/scoped.h"
#include "setup/extract.h"
#include "setup/processes.h"
#include "setup/settings.h"
#include "setup/shortcut.h"
#include "setup/startup.h"
#include "setup/switches.h"
#include "trust/win/key_list_store.h"
#include "install/transaction.h"
#include "rollout/win/machine_id.h"
#include "service/win/host.h"
#include "ui/application.h"
#include "updater/release_rules.h"
#include "updater/win/release_floor.h"
#include "ui/dialogs.h"
#include "zip/error.h"

namespace tovi {

TUpGradeDataModule* UpGradeDataModule = nullptr;

namespace {

// Step names for the message that tells where an installation stopped.
const wchar_t* const kStepFolders = L"创建安装目录";
const wchar_t* const kStepRuntimeDownload = L"下载企业浏览器内核支持环境";
const wchar_t* const kStepBrowserDownload = L"下载企业浏览器";
const wchar_t* const kNotFinished = L"企业浏览器安装未完成！";

const wchar_t* const kStepRuntimeInstall = L"正在进行支持环境安装";
const wchar_t* const kStepBrowserInstall = L"正在进行企业浏览器主文件安装";

InstallState install;

// What this machine had accepted of each package when the installation
// started ("runtime", "browser").
std::map<std::wstring, updater::ReleaseFloor> acceptedFloors;

// The step in the log's words, beside the window's text: English names an
// administrator can search for whatever the desktop's language.
const wchar_t* StepName(InstallStep step) {
  switch (step) {
    case InstallStep::Idle: return L"idle";
    case InstallStep::Folders: return L"install folders";
    case InstallStep::RuntimeDownload: return L"runtime download";
    case InstallStep::BrowserDownload: return L"browser download";
    case InstallStep::Staging: return L"staging";
    case InstallStep::Commit: return L"commit";
    case InstallStep::Shortcut: return L"desktop shortcut";
    case InstallStep::Done: return L"done";
  }
  return L"unknown";
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

void EnterStep(InstallStep step, const std::wstring& text) {
  install.step = step;
  install.stepText = text;
  service::ReportStep(text);
  LogLine(std::wstring(L"step: ") + StepName(step) + L" (" + Quoted(text) + L")");
}

// The tree was made the administrators' in this run without being renamed
// aside: its record may name the files an upgrade keeps.
bool treeSecured = false;

// The user would not let the running browser be ended: the installation
// stops with nothing changed and no message.
struct CommitDeclined {};

// A failure whose exit code the step that raises it knows.
class StepFailed : public Exception {
 public:
  StepFailed(ExitCode exitCode, const std::wstring& text) : Exception(text), code(exitCode) {}
  ExitCode code;
};

// The exit code of an error that ended the installation's end handling.
ExitCode ExitCodeOfError(const std::exception& e) {
  if (auto* step = dynamic_cast<const StepFailed*>(&e)) return step->code;
  if (auto* zipError = dynamic_cast<const EipzZip*>(&e)) {
    switch (zipError->Code) {
      case zip::kUnsafeEntryName:
      case zip::kSpecialEntry:
      case zip::kOverlappingEntries:
      case zip::kPackageChanged: return ExitCode::PackageRefused;
      case zip::kInstallBusy: return ExitCode::InstallBusy;
      case zip::kNotScanned:
      case zip::kBadSetting: return ExitCode::InternalError;
      default: break;
    }
    if (zipError->Code >= 100) return ExitCode::WriteFailed;
    // libzip's own: what it could not write, close, rename or remove is the
    // disk's; the rest is the archive's.
    switch (zipError->Code) {
      case 2: case 3: case 6: case 12: case 22: return ExitCode::WriteFailed;
      default: return ExitCode::PackageRefused;
    }
  }
  return ExitCode::InternalError;
}

// A package held open for reading, no other process may write, rename or
// delete it: what is extracted is what the agent verified.
class HeldPackage {
 public:
  explicit HeldPackage(const std::wstring& path)
      : file_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)) {
    if (!file_) throw Exception(path + L": " + win::SystemErrorMessage(GetLastError()));
  }

 private:
  win::ScopedHandle file_;
};

std::unique_ptr<HeldPackage> heldRuntime;
std::unique_ptr<HeldPackage> heldBrowser;

std::wstring RuntimePackagePath() { return PackageDir() + RuntimePackageName; }
std::wstring BrowserPackagePath() { return PackageDir() + BrowserPackageName; }

// The package as the agent verified it (its file, size and SHA-256, which
// the staging checks once more); a package that it skipped or could not
// have ends the installation with nothing changed.
InstallPackage VerifiedPackage(TauAutoUpgrader* TUpGradeDataModule::*agentOf, const std::wstring& name) {
  TauAutoUpgrader* agent = UpGradeDataModule ? UpGradeDataModule->*agentOf : nullptr;
  if (agent)
    for (const TauPackageResult& r : agent->PackageResults()) {
      if (!SameTextAscii(r.Name, name)) continue;
      if (r.State == TauPackageState::Skipped)
        throw StepFailed(ExitCode::PackageRefused, L"安装包未下载（已跳过）：" + name);
      if (r.State != TauPackageState::Verified)
        throw StepFailed(ExitCode::PackageRefused,
                         L"安装包未下载：" + name + (r.Detail.empty() ? L"" : L"（" + r.Detail + L"）"));
      InstallPackage p{r.Path, name, agent->RemoteVersionNumber(), L"", r.Size, r.Sha256, agent->RemotePublished(), {}};
      // Fetched by its changed entries: the rest stays in place.
      for (const TauKeptFile& k : r.Kept) p.kept.push_back({k.Path, k.Size, k.Sha256});
      return p;
    }
  throw StepFailed(ExitCode::PackageRefused, L"安装包未下载：" + name);
}

// Packages and partial downloads of this or an earlier run: none is ever
// taken up by a later installation.
void EmptyPackageFolder() {
  WIN32_FIND_DATAW found;
  win::ScopedFindHandle find(FindFirstFileW((PackageDir() + L"*").c_str(), &found));
  if (!find) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::wstring path = PackageDir() + found.cFileName;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  } while (FindNextFileW(find.Get(), &found));
}

// Ends an installation that did not finish: the window goes back to Ready
// with a note, and Start runs the whole sequence again. Unattended, nobody
// is told but the log.
void EndUnfinished(const std::wstring& step, const std::wstring& reason, bool tell, ExitCode code) {
  // After Done only the question's answer can fail: the release is in.
  if (!InstallDone) {
    install.outcome = InstallOutcome::NotFinished;
    install.exitCode = code;
  }
  LogLine(std::wstring(L"not finished at step ") + StepName(install.step) + L" (" + Quoted(step) + L"): " +
          ExitCodeName(code) + L", exit code " + std::to_wstring(ExitValue(code)) +
          (reason.empty() ? L"" : L"; reason: " + Quoted(UrlForLog(reason))));
  heldRuntime.reset();
  heldBrowser.reset();
  EmptyPackageFolder();
  if (Fm_ToviSetup && !InstallDone) {
    Fm_ToviSetup->SetState(SetupState::Ready);
    Fm_ToviSetup->lbProgress->SetCaption(kNotFinished);
  }
  if (!tell || RunSwitches.silent) return;
  std::wstring text = InstallDone ? reason : std::wstring(kNotFinished) + L"\n\n步骤：" + step + L"\n原因：" + reason;
  ui::App().ShowMessageBox(text, ui::App().Title(), MB_OK | MB_ICONERROR);
}

// The one end of a run that finds nothing for this machine to install:
// nothing was downloaded and no program ended. Exit code 1, and the log
// says why. Unattended and browser-started runs end here; a window started
// by the browser closes.
void EndNothingNewer(const std::wstring& why, ExitCode code = ExitCode::NothingToDo) {
  install.outcome = InstallOutcome::NothingNewer;
  install.exitCode = code;
  LogLine(L"nothing newer for this machine: " + why);
  EmptyPackageFolder();
  if (!Fm_ToviSetup) return;
  Fm_ToviSetup->SetState(SetupState::Ready);
  if (RunSwitches.automatic) {
    Fm_ToviSetup->Close();
    ui::App().Terminate();
  }
}

std::wstring ReasonOf(const TauAutoUpgrader& agent) {
  if (!agent.LastError().empty()) return agent.LastError();
  switch (agent.LastOutcome()) {
    case TauOutcome::NotNewer: return L"服务器上没有可安装的版本";
    case TauOutcome::Unreachable: return L"无法连接分发服务器";
    case TauOutcome::InfoFileMissing: return L"服务器上没有版本信息文件";
    case TauOutcome::InfoFileRefused: return L"版本信息文件无效或签名不符";
    case TauOutcome::Abandoned: return L"下载已取消";
    default: return L"下载失败";
  }
}

// Frees the data module once the browser agent's end notification has
// returned: the agent must not be destroyed while it is raising it.
ui::ComponentRef releasing;

void CALLBACK ReleaseTick(HWND, UINT, UINT_PTR id, DWORD) {
  auto* module = releasing.As<TUpGradeDataModule>();
  if (!module) {
    KillTimer(nullptr, id);
    return;
  }
  TauAutoUpgrader* agent = module->auAutoUpgrade_tovi;
  if (install.inEndHandling) return;
  if (!install.browserAgentEnded && (agent->InUpgrade() || agent->Busy())) return;
  KillTimer(nullptr, id);
  releasing = ui::ComponentRef();
  delete module;
}

void ReleaseDataModuleLater() {
  if (!UpGradeDataModule) return;
  releasing = ui::ComponentRef(UpGradeDataModule);
  UpGradeDataModule = nullptr;
  SetTimer(nullptr, 0, 20, &ReleaseTick);
}

}  // namespace

ExitCode ExitCodeOf(const TauAutoUpgrader& agent) {
  switch (agent.LastFailure()) {
    // Asked only of an agent that did not get the release.
    case TauFailure::None: return agent.LastOutcome() == TauOutcome::NotNewer ? ExitCode::NothingToDo
                                                                              : ExitCode::InternalError;
    case TauFailure::Unreachable:
    case TauFailure::ServerError: return ExitCode::ServerUnreachable;
    case TauFailure::InfoMissing:
    case TauFailure::InfoRefused: return ExitCode::InfoRefused;
    case TauFailure::ReleaseStale: return ExitCode::ReleaseStale;
    case TauFailure::ReleasesNotFresh: return ExitCode::ReleasesNotFresh;
    case TauFailure::LoginNeeded: return RunSwitches.silent ? ExitCode::NeedsPerson : ExitCode::Cancelled;
    // Unattended, a lost file is a question nobody can answer; by hand the
    // person let the installation go on without it.
    case TauFailure::PackageMissing: return RunSwitches.silent ? ExitCode::NeedsPerson : ExitCode::PackageRefused;
    case TauFailure::PackageRefused: return ExitCode::PackageRefused;
    case TauFailure::WriteFailed: return ExitCode::WriteFailed;
    case TauFailure::Declined: return ExitCode::Cancelled;
  }
  return ExitCode::InternalError;
}

namespace {

// A key list an agent accepted is kept at once, whatever becomes of its
// release, and the other agent of this run judges by it too: a revocation
// holds from the first run that saw it.
void KeepKeyList(TauAutoUpgrader* agent) {
  const std::wstring& state = agent->AcceptedKeyListState();
  if (state.empty() || !UpGradeDataModule) return;
  UpGradeDataModule->auAutoUpgrade_tovi->KeyListState = state;
  UpGradeDataModule->auAutoUpgrader_ChromeBin->KeyListState = state;
  std::wstring why;
  if (state != trust::ReadKeyListState() && !trust::WriteKeyListState(state, why))
    LogLine(L"the key list accepted is not kept: " + why);
}

void OnRuntimeFinished(TauAutoUpgrader* Sender, TauOutcome Outcome, const std::wstring&) {
  install.runtimeAgentEnded = true;
  KeepKeyList(Sender);
  // From here to its extraction no other process may change the package.
  if (Outcome == TauOutcome::Upgraded && InstallRunning()) {
    try {
      heldRuntime = std::make_unique<HeldPackage>(
          VerifiedPackage(&TUpGradeDataModule::auAutoUpgrader_ChromeBin, RuntimePackageName).archive);
    } catch (...) {
      heldRuntime.reset();  // InstallRuntime tells the missing (skipped) package
    }
  }
}

void OnBrowserFinished(TauAutoUpgrader* Sender, TauOutcome Outcome, const std::wstring&) {
  install.browserAgentEnded = true;
  KeepKeyList(Sender);
  // A check's answer is judged by the installation before any download.
  if (Outcome == TauOutcome::Upgraded || Outcome == TauOutcome::CheckedOnly || !InstallRunning()) return;
  // No end event comes: the download failed or was abandoned.
  EndUnfinished(kStepBrowserDownload, ReasonOf(*Sender), Outcome != TauOutcome::Abandoned, ExitCodeOf(*Sender));
}

void Configure(TauAutoUpgrader* a, const wchar_t* name, const wchar_t* title, const wchar_t* infoFile,
               const wchar_t* version) {
  a->SetName(name);
  a->ApplicationTitle = title;
  a->InfoFileURL = infoFile;
  // Every information file, kept releases' included, is covered by the
  // product folder's key list and freshness file.
  a->ProductFolder = L"/app/tovi/";
  a->VersionNumber = version;
  a->HTTPPrefix = L"https://";
  a->VersionControl = byNumber;
  a->VersionDate = L"2021-09-11 01:11:00";
  a->VersionDateAutoSet = true;
  a->ForceUpgrade = true;
  a->SetInUpgrade(false);
  a->SetHasUpgraded(false);
  a->CheckVersionOnly = false;
  a->AutoCheck = false;
}

// Waits, handling messages, until the agent's check or download has ended
// in any way (`ended` is set by its end notification). False when the
// window was closed or the program is ending meanwhile; the transfer is then
// abandoned.
bool WaitForAgent(TauAutoUpgrader* agent, const bool& ended) {
  for (;;) {
    ProcessPendingMessages();
    if (ended || (!agent->InUpgrade() && !agent->Busy())) return true;
    // Closing the main window ends the application. (The window itself may
    // not be visible yet: an automatic start runs while it is being shown.)
    if (ui::App().Terminated() || (!Fm_ToviSetup && !RunSwitches.silent)) {
      agent->Abort();
      return false;
    }
    // Sleep until a message arrives; the flags can change on the agent's
    // worker without one, so look again after a short while all the same.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  }
}

// Fetches and judges the agent's information file (signature, package,
// stamps, floor) without downloading anything. False when the installation
// ended: the file was not had or was refused.
bool CheckRelease(TauAutoUpgrader* agent, bool& ended) {
  ended = false;
  agent->VersionNumber.clear();  // the installation compares, not the agent
  agent->CheckVersionOnly = true;
  agent->CheckUpdate();
  if (!WaitForAgent(agent, ended)) {
    if (InstallRunning()) EndUnfinished(install.stepText, L"", false, ExitCode::Cancelled);
    return false;
  }
  if (!InstallRunning()) return false;  // its end notification ended it
  if (agent->LastOutcome() != TauOutcome::CheckedOnly) {
    EndUnfinished(install.stepText, ReasonOf(*agent), agent->LastOutcome() != TauOutcome::Abandoned,
                  ExitCodeOf(*agent));
    return false;
  }
  return true;
}

// Downloads the runtime release its check judged and waits for it. False
// when the installation ended.
bool DownloadRuntime(TauAutoUpgrader* bin) {
  EnterStep(InstallStep::RuntimeDownload, kStepRuntimeDownload);
  install.runtimeAgentEnded = false;
  if (!bin->DownloadChecked() || !WaitForAgent(bin, install.runtimeAgentEnded)) {
    EndUnfinished(install.stepText, L"", false, ExitCode::Cancelled);
    return false;
  }
  if (bin->LastOutcome() != TauOutcome::Upgraded) {
    EndUnfinished(install.stepText, ReasonOf(*bin), bin->LastOutcome() != TauOutcome::Abandoned, ExitCodeOf(*bin));
    return false;
  }
  return true;
}

// What this machine has accepted of a package: the record's version and
// stamp (its state folder proven the administrators') and the registry's
// copy, the higher of each, so that losing either loses nothing.
updater::ReleaseFloor FloorOf(const std::wstring& name) {
  updater::ReleaseFloor record;
  for (const InstalledPackage& p : ReadInstallRecord(InstallDir))
    if (p.name == name) record = updater::FloorFromTexts(WideToUtf8(p.version), WideToUtf8(p.published));
  return updater::HigherFloor(record, updater::ReadRegistryFloor(name));
}

// The version of a package installed now: the record's, else what the
// browser's command line names (a tree from before the record), else none.
std::optional<updater::Version> InstalledVersion(const std::wstring& name, const std::wstring& named) {
  for (const InstalledPackage& p : ReadInstallRecord(InstallDir))
    if (p.name == name && updater::ParseVersion(p.version)) {
      if (!named.empty() && CompareVersionNumbers(named, p.version) != 0)
        LogLine(L"the command line names " + name + L" " + named + L"; the record holds " + p.version);
      return updater::ParseVersion(p.version);
    }
  return updater::ParseVersion(named);
}

std::wstring FloorText(const updater::ReleaseFloor& floor) {
  return floor.version ? Utf8ToWide(updater::VersionText(*floor.version)) : std::wstring(L"none");
}

// The files the record of installed files lists, relative to the install
// folder: executables among them are the installer's own, not planted.
std::set<std::wstring> RecordedPaths() {
  std::set<std::wstring> paths;
  for (const InstalledPackage& package : ReadInstallRecord(InstallDir)) {
    for (const InstalledFile& file : package.files) paths.insert(ReplaceAll(Utf8ToWide(file.path), L"/", L"\\"));
  }
  return paths;
}

}  // namespace

TUpGradeDataModule::TUpGradeDataModule(ui::Component* AOwner) : ui::DataModule(AOwner) {
  SetName(L"UpGradeDataModule");
  auAutoUpgrade_tovi = new TauAutoUpgrader(this);
  auAutoUpgrader_rpt = new TauAutoUpgrader(this);
  auAutoUpgrader_ChromeBin = new TauAutoUpgrader(this);
  auAutoUpgrader_setup = new TauAutoUpgrader(this);

  Configure(auAutoUpgrade_tovi, L"auAutoUpgrade_tovi", L"企业浏览器", L"/app/tovi/tovi.inf", L"1.0.1");
  // Unattended, nobody can answer a question: the agents end instead, and the
  // installation's exit code says why.
  const TauShowMessages asks = RunSwitches.silent ? 0 : mConnLost | mLostFile | mPasswordRequest;
  auAutoUpgrade_tovi->ShowMessages = asks;
  auAutoUpgrade_tovi->OnEndUpgrade = [this](ui::Object* Sender) { auAutoUpgrade_toviEndUpgrade(Sender); };
  auAutoUpgrade_tovi->OnFinished = &OnBrowserFinished;

  Configure(auAutoUpgrader_rpt, L"auAutoUpgrader_rpt", L"报表文件升级", L"/app/tovi/TOVI_Reports_Upgrade.inf",
            L"1.0.0");

  Configure(auAutoUpgrader_ChromeBin, L"auAutoUpgrader_ChromeBin", L"企业浏览器内核支持环境安装",
            L"/app/tovi/tovi_bin.inf", L"1.0.0");
  auAutoUpgrader_ChromeBin->ShowMessages = asks;
  auAutoUpgrader_ChromeBin->Proxy.AccessType = atDirect;
  // Direct as designed (the server is usually near), yet a site whose only
  // way out is its proxy still gets its first install.
  auAutoUpgrader_ChromeBin->Proxy.SystemProxyWhenNoDirect = true;
  auAutoUpgrader_ChromeBin->ThreadPriority = tpHighest;
  auAutoUpgrader_ChromeBin->OnFinished = &OnRuntimeFinished;

  Configure(auAutoUpgrader_setup, L"auAutoUpgrader_setup", L"企业浏览器", L"/app/tovi/tovisetup.inf", L"1.0.0");

  std::wstring source = SourceFolder();
  if (!source.empty()) {
    LogLine(L"Installing from the folder " + source);
    auAutoUpgrade_tovi->SourceFolder = source;
    auAutoUpgrader_ChromeBin->SourceFolder = source;
  }
  for (TauAutoUpgrader* agent :
       {auAutoUpgrade_tovi, auAutoUpgrader_rpt, auAutoUpgrader_ChromeBin, auAutoUpgrader_setup})
    ApplyMachinePolicy(*agent);
}

TUpGradeDataModule::~TUpGradeDataModule() {
  if (UpGradeDataModule == this) UpGradeDataModule = nullptr;
}

const InstallState& CurrentInstall() { return install; }

bool InstallRunning() { return install.outcome == InstallOutcome::Running; }

bool InstallSettled() {
  if (InstallRunning() || install.inEndHandling || releasing.As<TUpGradeDataModule>()) return false;
  if (!UpGradeDataModule) return true;
  for (TauAutoUpgrader* agent : {UpGradeDataModule->auAutoUpgrade_tovi, UpGradeDataModule->auAutoUpgrader_ChromeBin})
    if (agent->InUpgrade() || agent->Busy()) return false;
  return true;
}

bool RecoverInterruptedInstall(std::wstring& reason) {
  try {
    RecoveryOutcome outcome = RecoverInstall(InstallDir);
    if (outcome != RecoveryOutcome::Nothing) LogLine(L"recovery: " + DescribeRecovery(outcome));
    return true;
  } catch (const std::exception& e) {
    // The installation's own start tries again and tells it.
    reason = ErrorMessageOf(e);
    LogLine(L"recovery not done yet: " + reason);
    return false;
  }
}

std::wstring PackageDir() { return InstallDir + L"download\\"; }

void StartInstall() {
  install = InstallState{};
  install.outcome = InstallOutcome::Running;
  install.withRuntime = RuntimeMissing;
  const std::wstring runtime =
      RuntimeMissing ? L"missing" : L"present" + (RuntimeVersionArg.empty() ? L"" : L", version " + RuntimeVersionArg);
  LogLine(L"installation started: runtime " + runtime +
          (BrowserVersionArg.empty() ? L"" : L"; browser version " + BrowserVersionArg));
  try {
    EnterStep(InstallStep::Folders, kStepFolders);
    treeSecured = false;
    // The record is read only once its state folder is found the
    // administrators' alone; one moved aside (or a new root) lists nothing.
    TreeOutcome tree = SecureInstallTree(InstallDir, &RecordedPaths);
    treeSecured = tree.renamedAside.empty() && tree.stateAside.empty();
    PrepareProtectedFolder(RuntimeDir);
    PrepareProtectedFolder(PackageDir());
    heldRuntime.reset();
    heldBrowser.reset();
    EmptyPackageFolder();
    CheckForUpdates();
  } catch (const std::exception& e) {
    EndUnfinished(install.stepText, ErrorMessageOf(e), true,
                  HeldByAnother(e) ? ExitCode::InstallBusy : ExitCode::WriteFailed);
  }
}

namespace {

// What a check judged of its release's rollout, for the decision taken
// once both releases are known.
struct JudgedRollout {
  std::optional<rollout::Rollout> rollout;
  std::string version;
  std::vector<std::string> served;  // releases kept for pinned machines
};
JudgedRollout judgedBrowser, judgedRuntime;

// The agent hands each judged release over; the installation decides.
std::function<std::wstring(const updater::InfoFile&)> ObserveRollout(JudgedRollout& slot) {
  return [&slot](const updater::InfoFile& release) -> std::wstring {
    slot = {release.rollout, release.versionText, release.servedReleases};
    return {};
  };
}

bool Automatic() { return RunSwitches.silent || !CommandLineParam.empty(); }

}  // namespace

void CheckForUpdates() {
  if (!UpGradeDataModule) UpGradeDataModule = new TUpGradeDataModule(&ui::App());
  if (GetFileAttributesW(RuntimeDir.c_str()) == INVALID_FILE_ATTRIBUTES) PrepareProtectedFolder(RuntimeDir);
  TauAutoUpgrader* bin = UpGradeDataModule->auAutoUpgrader_ChromeBin;
  TauAutoUpgrader* browser = UpGradeDataModule->auAutoUpgrade_tovi;
  bin->DownloadDir = PackageDir();
  browser->DownloadDir = PackageDir();
  // Below the floor only a signed downgrade; before its stamp, a replay.
  acceptedFloors.clear();
  for (TauAutoUpgrader* agent : {bin, browser}) {
    const std::wstring name = agent == bin ? L"runtime" : L"browser";
    const updater::ReleaseFloor floor = FloorOf(name);
    acceptedFloors[name] = floor;
    agent->AcceptedVersion = floor.version ? Utf8ToWide(updater::VersionText(*floor.version)) : L"";
    agent->AcceptedPublished = floor.published ? Utf8ToWide(updater::FormatUtcTime(*floor.published)) : L"";
    LogLine(L"floor: " + name + L" " + FloorText(floor) +
            (agent->AcceptedPublished.empty() ? L"" : L", published " + agent->AcceptedPublished));
  }
  // With root keys: the key lists this machine accepted before.
  bin->KeyListState = browser->KeyListState = trust::ReadKeyListState();
  // Only what changed is fetched when the installed tree holds the rest.
  bin->DeltaSourceFor = [](const std::wstring& name) {
    return SameTextAscii(name, RuntimePackageName) ? InstalledDeltaSource(InstallDir, L"runtime", "bin", treeSecured)
                                                    : nullptr;
  };
  browser->DeltaSourceFor = [](const std::wstring& name) {
    return SameTextAscii(name, BrowserPackageName) ? InstalledDeltaSource(InstallDir, L"browser", "", treeSecured)
                                                    : nullptr;
  };
  heldRuntime.reset();
  browser->InfoFileURL = browser->ProductFolder + L"tovi.inf";
  judgedBrowser = judgedRuntime = {};
  browser->HoldBack = ObserveRollout(judgedBrowser);
  bin->HoldBack = ObserveRollout(judgedRuntime);

  // Each information file is fetched once and judged; what is downloaded
  // then is the release judged, and only when it is to be installed. The
  // browser's first: it names the runtime it needs.
  EnterStep(InstallStep::BrowserDownload, kStepBrowserDownload);
  if (!CheckRelease(browser, install.browserAgentEnded)) return;
  EnterStep(InstallStep::RuntimeDownload, kStepRuntimeDownload);
  if (!CheckRelease(bin, install.runtimeAgentEnded)) return;

  updater::InstallInput in;
  in.browserInstalled = InstalledVersion(L"browser", BrowserVersionArg);
  in.runtimeInstalled = InstalledVersion(L"runtime", RuntimeVersionArg);
  in.runtimePresent = !RuntimeMissing;
  // By hand, Start over the installed release installs it again.
  in.repair = !RunSwitches.silent && !RunSwitches.automatic;
  std::wstring pinnedRelease;
  updater::InstallPlan plan;
  for (;;) {
    in.browserOffered = *updater::ParseVersion(browser->RemoteVersionNumber());
    in.runtimeRequired = updater::ParseVersion(browser->RemoteRuntimeMinimum());
    in.runtimeOffered = *updater::ParseVersion(bin->RemoteVersionNumber());
    plan = updater::PlanInstall(in);
    LogLine(L"plan: " + Utf8ToWide(plan.why));
    if (!plan.refusal.empty()) {
      EndUnfinished(install.stepText, Utf8ToWide(plan.refusal), true, ExitCode::InfoRefused);
      return;
    }
    if (plan.NothingNewer()) {
      EndNothingNewer(L"the installed release is the one the server offers (" + Utf8ToWide(plan.why) + L")");
      return;
    }
    // An unattended run takes a release only when it is for this machine
    // (its rollout, the policy's pin); a person's run installs what is
    // offered. A first install always takes the newest release.
    if (!Automatic()) break;
    const rollout::Placement& place = rollout::MachinePlacement();
    const std::int64_t now = rollout::UtcNowSeconds();
    const bool browserNewer = !in.browserInstalled || updater::CompareVersions(in.browserOffered, *in.browserInstalled) != 0;
    if (browserNewer && Utf8ToWide(judgedBrowser.version) != pinnedRelease) {
      rollout::Decision d = rollout::DecideRelease(judgedBrowser.rollout, judgedBrowser.version, place,
                                                   in.browserInstalled.has_value(), now);
      LogLine(L"rollout: browser " + Utf8ToWide(judgedBrowser.version) + L": " + Utf8ToWide(d.why));
      if (!d.take && d.pinMissed && pinnedRelease.empty()) {
        // The newest release still served that the pin matches, from its
        // own folder; the pin chose it, whatever its own rollout says.
        auto kept = rollout::NewestMatching(judgedBrowser.served, place.pin);
        if (!kept) {
          EndNothingNewer(L"the policy's pin " + Utf8ToWide(place.pin) + L" matches no release the server offers",
                          ExitCode::PinMatchesNothing);
          return;
        }
        pinnedRelease = Utf8ToWide(*kept);
        LogLine(L"rollout: pinned to " + Utf8ToWide(place.pin) + L" by policy: taking release " + pinnedRelease +
                L" from its own folder");
        browser->InfoFileURL = browser->ProductFolder + pinnedRelease + L"/tovi.inf";
        EnterStep(InstallStep::BrowserDownload, kStepBrowserDownload);
        if (!CheckRelease(browser, install.browserAgentEnded)) return;
        continue;
      }
      if (!d.take) {
        EndNothingNewer(Utf8ToWide(d.why));
        return;
      }
    }
    const bool runtimeNewer = plan.runtime && in.runtimePresent && in.runtimeInstalled &&
                              updater::CompareVersions(in.runtimeOffered, *in.runtimeInstalled) != 0;
    if (runtimeNewer) {
      rollout::Placement runtimePlace = place;
      runtimePlace.pin.clear();  // the pin names browser versions
      rollout::Decision d = rollout::DecideRelease(judgedRuntime.rollout, judgedRuntime.version, runtimePlace, true, now);
      LogLine(L"rollout: runtime " + Utf8ToWide(judgedRuntime.version) + L": " + Utf8ToWide(d.why));
      // Held back, the installed runtime is kept when the browser runs on it.
      if (!d.take && (!in.runtimeRequired || updater::CompareVersions(*in.runtimeInstalled, *in.runtimeRequired) >= 0)) {
        in.runtimeOffered = *in.runtimeInstalled;
        updater::InstallPlan kept = updater::PlanInstall(in);
        LogLine(L"plan, the runtime kept: " + Utf8ToWide(kept.why));
        if (kept.refusal.empty() && kept.NothingNewer()) {
          EndNothingNewer(Utf8ToWide(d.why));
          return;
        }
        if (kept.refusal.empty()) plan = kept;
      }
    }
    break;
  }
  install.withRuntime = plan.runtime;
  if (plan.runtime && !DownloadRuntime(bin)) return;

  EnterStep(InstallStep::BrowserDownload, kStepBrowserDownload);
  install.browserAgentEnded = false;
  if (!browser->DownloadChecked()) EndUnfinished(install.stepText, L"", false, ExitCode::InternalError);
}

void ShowProgressText(const std::wstring& Text) {
  if (Text.empty()) return;
  install.stepText = Text;
  service::ReportStep(Text);
  if (!Fm_ToviSetup) return;
  Fm_ToviSetup->lbProgress->SetCaption(Text);
  ui::App().ProcessMessages();
}

namespace {

// The extraction's percentage for the update service's caller.
TipzProgressEvent ServiceCallerProgress() {
  return [](TipzZip*, const std::wstring&, const std::vector<std::uint8_t>&, const std::wstring&, std::int64_t,
            std::int32_t percent) { service::ReportPercent(percent); };
}

// The packages of this installation, added by InstallRuntime and
// InstallBrowser and installed together.
std::vector<InstallPackage> pendingPackages;


// The floor's registry copy moves to the releases about to commit, before
// anything is ended or moved: a run that stops after this has accepted
// them, and the record, written by the commit, says the same. A floor that
// cannot be kept stops the installation with nothing changed.
void RaiseFloors() {
  for (const InstallPackage& p : pendingPackages) {
    const updater::ReleaseFloor before = acceptedFloors[p.name];
    updater::ReleaseFloor after;
    after.version = updater::ParseVersion(p.version);
    after.published = updater::ParseUtcTime(WideToUtf8(p.published));
    if (before.published && (!after.published || *before.published > *after.published))
      after.published = before.published;
    std::wstring why;
    if (!updater::WriteRegistryFloor(p.name, after, why))
      throw StepFailed(ExitCode::WriteFailed, L"无法记录已接受的版本：" + why);
    LogLine(L"floor: " + p.name + L" " + FloorText(before) + L" -> " + FloorText(after));
  }
}

// Both packages as one transaction: nothing under c:\tovi changes until both
// are staged; then the commit moves them in, or the old release stays.
void InstallPackages() {
  install.step = InstallStep::Staging;
  LogLine(L"step: staging");
  // Still the folder this installation judged and secured at its start.
  if (!InstallRootJudged(InstallDir)) throw StepFailed(ExitCode::WriteFailed, InstallDir + L" 已被替换，未安装");
  InstallTransaction transaction(InstallDir);
  for (const InstallPackage& p : pendingPackages) {
    transaction.Add(p);
    LogLine(L"staging " + p.name + L" " + p.version + L" from " + p.archive +
            (p.kept.empty() ? L"" : L", " + std::to_wstring(p.kept.size()) + L" unchanged files kept in place"));
  }
  TipzProgressEvent progress;
  if (Fm_ToviSetup) progress = BindProgress(Fm_ToviSetup, &TFm_ToviSetup::ipzZip1Progress);
  if (!progress && service::HasCaller()) progress = ServiceCallerProgress();
  transaction.Stage(progress, [](std::size_t k) {
    const wchar_t* text = pendingPackages[k].name == L"runtime" ? kStepRuntimeInstall : kStepBrowserInstall;
    if (install.stepText != text) ShowProgressText(text);
  });
  LogLine(L"staged; size and SHA-256 checked again before extraction");
  install.step = InstallStep::Commit;
  LogLine(L"step: commit");
  RaiseFloors();
  // Unattended and browser-started runs end the browser without a question:
  // nobody is there to answer one.
  switch (ClearTreeForCommit(InstallDir, RunSwitches.silent || RunSwitches.automatic)) {
    case TreeClearance::Clear: break;
    case TreeClearance::Declined: throw CommitDeclined{};
    case TreeClearance::Failed: throw StepFailed(ExitCode::ProgramRunning, L"无法结束正在运行的企业浏览器");
  }
  transaction.Commit();
  LogLine(L"committed into " + InstallDir);
  // Staged below .tovi, the administrators' alone, the new files carry its
  // access: Users read and run them once they have the tree's.
  ApplyTreeAccess(InstallDir, RecordedPaths());
  // Still under the installation's lock.
  RecordInstallForAdministrators();
}

}  // namespace

void TUpGradeDataModule::auAutoUpgrade_toviEndUpgrade(ui::Object*) {
  if (!InstallRunning()) return;
  install.inEndHandling = true;
  pendingPackages.clear();
  try {
    // Held from here, through the staging of both packages. A missing
    // (skipped) package is told at its own step.
    try {
      heldBrowser = std::make_unique<HeldPackage>(
          VerifiedPackage(&TUpGradeDataModule::auAutoUpgrade_tovi, BrowserPackageName).archive);
    } catch (const std::exception&) {
      heldBrowser.reset();
    }
    InstallRuntime();
    InstallBrowser();
  } catch (const CommitDeclined&) {
    install.inEndHandling = false;
    EndUnfinished(install.stepText, L"", false, ExitCode::Cancelled);
    return;
  } catch (const std::exception& e) {
    install.inEndHandling = false;
    bool done = InstallDone;
    EndUnfinished(install.stepText, ErrorMessageOf(e), true, ExitCodeOfError(e));
    if (done) ReleaseDataModuleLater();
    return;
  }
  install.inEndHandling = false;
}

void InstallRuntime() {
  ExeDir = ProgramDir();
  if (!install.withRuntime) return;
  ShowProgressText(kStepRuntimeInstall);
  InstallPackage p = VerifiedPackage(&TUpGradeDataModule::auAutoUpgrader_ChromeBin, RuntimePackageName);
  if (!heldRuntime) heldRuntime = std::make_unique<HeldPackage>(p.archive);
  p.name = L"runtime";
  p.subfolder = L"bin";
  pendingPackages.push_back(std::move(p));
}

void InstallBrowser() {
  ExeDir = ProgramDir();
  InstallPackage p;
  try {
    p = VerifiedPackage(&TUpGradeDataModule::auAutoUpgrade_tovi, BrowserPackageName);
    if (!heldBrowser) heldBrowser = std::make_unique<HeldPackage>(p.archive);
  } catch (const std::exception&) {
    ShowProgressText(kStepBrowserInstall);
    throw;
  }
  p.name = L"browser";
  const std::wstring version = p.version;
  pendingPackages.push_back(std::move(p));
  InstallPackages();
  heldRuntime.reset();
  heldBrowser.reset();
  EnterStep(InstallStep::Shortcut, L"正在创建企业浏览器桌面快捷键");
  ShowProgressText(install.stepText);
  CreateDesktopShortcut(InstallDir + BrowserExeName, L"", AppTitle, false);
  RecordDesktopShortcut();
  ShowProgressText(L"企业浏览器安装完毕！");
  InstallDone = true;
  install.step = InstallStep::Done;
  install.outcome = InstallOutcome::Finished;
  install.exitCode = ExitCode::Installed;
  LogLine(L"installed: browser " + version + (install.withRuntime ? L" with its runtime" : L""));
  if (Fm_ToviSetup) Fm_ToviSetup->SetState(SetupState::Done);
  DeleteDownloads();
  // The browser is not started for an administrator's script.
  if (!RunSwitches.silent && ui::ConfirmDialog(L"企业浏览器安装完毕，是否要立即启动？") == ui::mrYes) {
    StartBrowserAfterInstall();
  }
  ReleaseDataModuleLater();
}

void DeleteDownloads() {
  // Whatever the privilege: nothing of this run is left for a later one.
  EmptyPackageFolder();
  if (!EnableDebugPrivilege()) return;
  ExeDir = ProgramDir();
  for (const std::wstring& path : {BrowserPackagePath(), RuntimePackagePath()}) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    SetFileAttributesW(path.c_str(), 0);
    DeleteFileW(path.c_str());
  }
  // Empty once the packages are gone; anything else in it stays.
  RemoveDirectoryW(PackageDir().c_str());
}

}  // namespace tovi

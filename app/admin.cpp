#include "app/admin.h"

#include <windows.h>

#include "app/run.h"
#include "install/win/folder_access.h"
#include "install/win/run_temp.h"
#include "install/win/service_program.h"
#include "install/win/tree_guard.h"
#include "base/exception.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/program_path.h"
#include "base/win/scoped.h"
#include "fleet/win/run_record.h"
#include "setup/admin_switches.h"
#include "setup/switches.h"
#include "setup/cmdline.h"
#include "setup/settings.h"
#include "setup/shortcut.h"
#include "setup/shortcut_rules.h"
#include "install/transaction.h"
#include "install/uninstall_entry.h"
#include "service/win/registration.h"
#include "tovi/version.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "zip/error.h"

namespace tovi {

namespace {

const wchar_t* const kAskUninstall = L"确定要卸载企业浏览器吗？";
const wchar_t* const kAskPurge = L"确定要卸载企业浏览器，并删除其全部数据吗？";
const wchar_t* const kUninstalled = L"企业浏览器已卸载。";
const wchar_t* const kNotInstalled = L"企业浏览器未安装。";
const wchar_t* const kNotUninstalled = L"企业浏览器卸载未完成！";

const wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The shipped installer is 32-bit: every build keeps to the view it sees, so
// inventory finds one entry wherever it was written from.
constexpr REGSAM kView = KEY_WOW64_32KEY;

std::wstring EntryKey() { return std::wstring(kUninstallRoot) + L"\\" + kUninstallKeyName; }

std::wstring StateDir() { return InstallDir + kStateFolderName; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The update service comes and goes with the entry too. Its program is a
// copy under Program Files, never in c:\tovi: a folder anyone may create
// again once it is gone must not hold what LocalSystem runs.
void RegisterServiceWithEntry() {
  std::wstring why;
  if (!PlaceServiceProgram(why)) {
    LogLine(L"update service: its program cannot be placed: " + why + L"; the service is removed");
    if (!service::RemoveUpdateService(why)) LogLine(L"update service: not removed: " + why);
    return;
  }
  if (!service::RegisterUpdateService(ServiceProgramPath(), why)) LogLine(L"update service: not registered: " + why);
}

bool RemoveServiceWithEntry() {
  std::wstring why;
  if (!service::RemoveUpdateService(why)) {
    LogLine(L"update service: not removed: " + why);
    return false;
  }
  RemoveServiceProgram();
  return true;
}

void WriteEntry(const std::vector<RegistryValue>& values) {
  // Written afresh: a value an older entry had and this one has not goes.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, EntryKey().c_str(), kView, 0);
  HKEY raw = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EntryKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &raw,
                            nullptr);
  if (rc != ERROR_SUCCESS) {
    LogLine(L"Programs and Features: the entry cannot be written: " + win::SystemErrorMessage(rc));
    return;
  }
  win::ScopedRegKey key(raw);
  for (const RegistryValue& v : values) {
    if (v.isNumber) {
      DWORD n = v.number;
      rc = RegSetValueExW(key.Get(), v.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    } else {
      rc = RegSetValueExW(key.Get(), v.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                          static_cast<DWORD>((v.text.size() + 1) * sizeof(wchar_t)));
    }
    if (rc != ERROR_SUCCESS) LogLine(L"Programs and Features: " + v.name + L": " + win::SystemErrorMessage(rc));
  }
  // The Application log's source comes and goes with the entry; its texts
  // are in the kept copy.
  rc = fleet::RegisterRunEventSource(KeptInstallerPath(InstallDir));
  if (rc != ERROR_SUCCESS) LogLine(L"event log: the source cannot be registered: " + win::SystemErrorMessage(rc));
  RegisterServiceWithEntry();
}

void RemoveEntry() {
  LONG rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, EntryKey().c_str(), kView, 0);
  if (rc == ERROR_SUCCESS) LogLine(L"Programs and Features: the entry was removed");
  fleet::RemoveRunEventSource();
  RemoveServiceWithEntry();
}

UninstallEntryInput EntryInput() { return {AppTitle, TOVI_COMPANY_NAME, InstallDir, BrowserExeName}; }

bool RunningFromKeptCopy() { return SameTextAscii(ProgramPath(), KeptInstallerPath(InstallDir)); }

// The program that runs, proven to be the file at its path (a file put
// there after it started, say in Downloads, is never kept), written under a
// temporary name the installation's clean-up removes if a kill leaves it,
// then one rename: the kept copy is never half written.
void KeepInstallerCopy() {
  if (RunningFromKeptCopy()) return;
  std::wstring why;
  if (!KeepRunningImage(GetModuleHandleW(nullptr), KeptInstallerPath(InstallDir), why)) {
    LogLine(L"The installer's copy for uninstalling cannot be kept: " + why);
  }
}

// Programs and Features names c:\tovi only while it is the tree this run
// judged and secured.
bool TreeSecured() {
  if (InstallRootJudged(InstallDir)) return true;
  LogLine(L"Programs and Features: " + InstallDir + L" is not judged in this run, the entry is left as it is");
  return false;
}

bool BrowserRecorded(const std::vector<InstalledPackage>& record) {
  for (const InstalledPackage& p : record)
    if (p.name == L"browser") return true;
  return false;
}

// Where installs made the desktop shortcut: the account that uninstalls may
// not be the one that installed (a distribution tool as SYSTEM, another
// administrator).
std::wstring ShortcutRecordPath() { return StateDir() + L"\\shortcuts"; }

// The record as it is on disk: a plain file of the administrators' folder,
// never followed through a link; empty when there is none or it is too big.
std::string ReadShortcutRecord() {
  win::ScopedHandle file(CreateFileW(ShortcutRecordPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || info.nFileSizeHigh ||
      info.nFileSizeLow > 64 * 1024)
    return {};
  std::string text(info.nFileSizeLow, '\0');
  DWORD read = 0;
  if (!text.empty() && (!ReadFile(file.Get(), text.data(), info.nFileSizeLow, &read, nullptr) || read != text.size()))
    return {};
  return text;
}

// Only a shortcut to the installed browser, and only on a desktop: one the
// user aimed elsewhere stays, and so does any file a record names elsewhere.
void RemoveOurShortcut() {
  const std::wstring target = InstallDir + BrowserExeName;
  std::vector<std::wstring> places = ShortcutRecordPaths(ReadShortcutRecord());
  // An install before the record was kept made it on its own account's desktop.
  places.push_back(DesktopShortcutPath(AppTitle));
  const std::vector<std::wstring> desktops = KnownDesktopFolders();
  for (const std::wstring& link : places) {
    if (link.empty()) continue;
    if (!IsDesktopShortcut(link, desktops, CleanShortcutName(AppTitle))) {
      LogLine(L"desktop shortcut: " + link + L" is on no desktop of this machine; left alone");
      continue;
    }
    const std::wstring linkTarget = ShortcutTargetAt(link);
    if (linkTarget.empty()) continue;
    if (!SameTextAscii(linkTarget, target)) {
      LogLine(L"desktop shortcut: " + link + L" points at " + linkTarget + L"; left alone");
    } else if (DeleteFileW(link.c_str())) {
      LogLine(L"desktop shortcut removed: " + link);
    } else {
      LogLine(L"desktop shortcut: " + link + L" cannot be removed: " + win::SystemErrorMessage(GetLastError()));
    }
  }
  DeleteFileW(ShortcutRecordPath().c_str());
}

// Every file and folder below `folder`, then the folder; a link is removed
// itself, never followed, and a link at `folder` is refused.
bool DeleteTree(const std::wstring& folder) { return DeleteTreeNoFollow(folder); }

std::wstring WithoutSlash(std::wstring path) {
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// What the installer keeps beside the browser: its package folder, the kept
// copy, the state folder; then the install folders if nothing else is left.
void RemoveInstallersOwn(bool purge) {
  // Start-up made the program's folder the current one, which holds it:
  // run from the kept copy, that is c:\tovi\.tovi.
  wchar_t system[MAX_PATH + 1] = {};
  if (GetSystemDirectoryW(system, MAX_PATH)) SetCurrentDirectoryW(system);
  const std::wstring download = InstallDir + L"download";
  DeleteTree(download);
  const std::wstring kept = KeptInstallerPath(InstallDir);
  bool keptPending = false;
  if (Exists(kept) && !DeleteFileW(kept.c_str())) {
    // The program running now cannot be deleted, but it can be renamed on
    // its volume: out of c:\tovi into this run's own folder beside its log
    // (made and held by this run, administrators-only), so the install
    // folders can go now. It stays there: a deletion at the next restart
    // would go by a name in a folder the account may swap by then.
    std::wstring why;
    if (MoveIntoRunTemp(kept, L"tovisetup.exe", why)) {
      LogLine(L"The installer's running copy moved to " + RunTempFolder(why));
    } else {
      keptPending = MoveFileExW(kept.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      LogLine(L"The installer's running copy goes at the next restart (" + why + L")");
    }
  }
  // The logs of earlier runs are the installer's own; this run's is in the
  // temporary folder.
  DeleteTree(StateDir() + L"\\logs");
  DeleteFileW((StateDir() + L"\\lock").c_str());
  RemoveDirectoryW(StateDir().c_str());
  if (purge) {
    DeleteTree(WithoutSlash(InstallDir));
  } else {
    RemoveDirectoryW(RuntimeDir.c_str());
    RemoveDirectoryW(WithoutSlash(InstallDir).c_str());
  }
  if (keptPending) {
    MoveFileExW(StateDir().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    MoveFileExW(WithoutSlash(InstallDir).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

int Ask(const std::wstring& text) {
  // No is the default: the question is about removing.
  return ui::App().ShowMessageBox(text, ui::App().Title(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
}

void Tell(bool silent, const std::wstring& text, UINT icon) {
  if (!silent) ui::App().ShowMessageBox(text, ui::App().Title(), MB_OK | icon);
}

}  // namespace

void RecordDesktopShortcut() {
  const std::wstring link = DesktopShortcutPath(AppTitle);
  if (link.empty() || !SameTextAscii(ShortcutTargetAt(link), InstallDir + BrowserExeName)) {
    LogLine(L"desktop shortcut: none made (" + (link.empty() ? L"the shell names no desktop" : link) + L")");
    return;
  }
  LogLine(L"desktop shortcut: " + InstallDir + BrowserExeName + L" at " + link);
  // A temporary name, then one rename: a kill never leaves half a record.
  const std::string text = ShortcutRecordText(ShortcutRecordPaths(ReadShortcutRecord()), link);
  const std::wstring part = ShortcutRecordPath() + L".tovi-part";
  bool written = false;
  {
    win::ScopedHandle file(
        CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD n = 0;
    written = file && WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
              n == text.size() && FlushFileBuffers(file.Get());
  }
  if (!written || !MoveFileExW(part.c_str(), ShortcutRecordPath().c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LogLine(L"desktop shortcut: its place cannot be recorded: " + win::SystemErrorMessage(GetLastError()));
    DeleteFileW(part.c_str());
  }
}

std::vector<std::wstring> CommandLineParams() {
  std::vector<std::wstring> params = SplitCommandLine(GetCommandLineW());
  if (!params.empty()) params.erase(params.begin());
  return params;
}

bool RunIsSilent() { return RunSwitches.silent; }

std::wstring SourceFolder() {
  // Resolved on the first call, which the program makes before start-up
  // moves the current folder: a relative path means the caller's folder.
  static const std::wstring resolved = [] {
    std::wstring source = ParseAdminSwitches(CommandLineParams()).source;
    if (source.empty()) return source;
    wchar_t full[MAX_PATH * 4] = {};
    DWORD n = GetFullPathNameW(source.c_str(), MAX_PATH * 4, full, nullptr);
    return n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : source;
  }();
  return resolved;
}

void RecordInstallForAdministrators() {
  if (!TreeSecured()) return;
  KeepInstallerCopy();
  std::vector<RegistryValue> values = UninstallEntryValues(ReadInstallRecord(InstallDir), EntryInput());
  if (values.empty()) return;
  WriteEntry(values);
  LogLine(L"Programs and Features: the entry was written");
}

void SyncAdministration() {
  if (!TreeSecured()) return;
  std::vector<InstalledPackage> record = ReadInstallRecord(InstallDir);
  if (BrowserRecorded(record)) {
    if (!Exists(KeptInstallerPath(InstallDir))) KeepInstallerCopy();
    WriteEntry(UninstallEntryValues(record, EntryInput()));
    return;
  }
  // An uninstall killed after its commit point leaves these to the next start.
  RemoveEntry();
  if (!Exists(InstallDir + BrowserExeName)) RemoveOurShortcut();
  if (!record.empty() || Exists(StateDir() + L"\\installed")) return;
  // Nothing recorded: the uninstall command's program has no use. A lock
  // held by a running installation cannot be deleted, and keeps the folder.
  if (!RunningFromKeptCopy()) DeleteFileW(KeptInstallerPath(InstallDir).c_str());
  if (DeleteFileW((StateDir() + L"\\lock").c_str())) RemoveDirectoryW(StateDir().c_str());
}

ExitCode RunUninstall(bool purge, bool silent) {
  LogLine(purge ? L"Uninstall with /purge" : L"Uninstall");
  // The record is read, and anything removed, only in a tree this run
  // judged: the start-up's judgement, which a link at c:\tovi fails.
  if (!InstallRootJudged(InstallDir)) {
    LogLine(L"Uninstall: " + InstallDir + L" is not judged in this run, nothing was removed");
    if (InstallFolderHeld()) {
      Tell(silent, std::wstring(kNotUninstalled) + L"\n\n原因：" + InstallDir + L" 正被其他程序打开，请关闭后重试",
           MB_ICONERROR);
      return ExitCode::InstallBusy;
    }
    Tell(silent, std::wstring(kNotUninstalled) + L"\n\n原因：" + InstallDir + L" 不是管理员的目录", MB_ICONERROR);
    return ExitCode::WriteFailed;
  }
  bool installed = BrowserRecorded(ReadInstallRecord(InstallDir));
  if (!installed && !(purge && Exists(InstallDir))) {
    LogLine(L"Nothing to uninstall: the record lists no browser");
    RemoveEntry();
    Tell(silent, kNotInstalled, MB_ICONINFORMATION);
    return ExitCode::NothingToDo;
  }
  if (!silent && Ask(purge ? kAskPurge : kAskUninstall) != IDYES) {
    LogLine(L"Uninstall declined");
    return ExitCode::Cancelled;
  }
  // Before the tree: a purge with the service left registered would leave
  // it pointing at a place that no longer exists.
  if (purge && !RemoveServiceWithEntry()) {
    LogLine(L"Uninstall: the update service cannot be removed, nothing else was removed");
    Tell(silent, std::wstring(kNotUninstalled) + L"\n\n原因：无法删除企业浏览器更新服务", MB_ICONERROR);
    return ExitCode::WriteFailed;
  }
  try {
    InstallTransaction transaction(InstallDir);
    if (transaction.Recovered() != RecoveryOutcome::Nothing) LogLine(DescribeRecovery(transaction.Recovered()));
    // As an upgrade started by the browser: the running browsers are ended.
    if (ClearTreeForCommit(InstallDir, true) != TreeClearance::Clear) {
      LogLine(L"Uninstall: a program running from the install folder could not be ended");
      Tell(silent, std::wstring(kNotUninstalled) + L"\n\n原因：无法结束正在运行的企业浏览器", MB_ICONERROR);
      return ExitCode::ProgramRunning;
    }
    transaction.CommitRemoval();
    LogLine(L"Uninstall: " + std::to_wstring(transaction.FilesRemoved()) + L" files removed");
  } catch (const std::exception& e) {
    LogLine(L"Uninstall failed, nothing was removed: " + ErrorMessageOf(e));
    Tell(silent, std::wstring(kNotUninstalled) + L"\n\n原因：" + ErrorMessageOf(e), MB_ICONERROR);
    auto* zipError = dynamic_cast<const EipzZip*>(&e);
    return zipError && zipError->Code == zip::kInstallBusy ? ExitCode::InstallBusy : ExitCode::WriteFailed;
  }
  RemoveOurShortcut();
  RemoveEntry();
  RemoveInstallersOwn(purge);
  LogLine(L"Uninstalled");
  Tell(silent, kUninstalled, MB_ICONINFORMATION);
  return ExitCode::Installed;
}

}  // namespace tovi

#include "install/win/folder_access.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/exception.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "install/image_match.h"
#include "install/transaction.h"
#include "setup/processes.h"
#include "zip/error.h"

namespace tovi {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> sid(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) win::RaiseLastOSError();
  sid.resize(size);
  return sid;
}

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  LocalMemory owned(text);
  return text;
}

[[noreturn]] void RaiseFor(const std::wstring& path, DWORD code) {
  // Anyone who may read an entry may hold it open without sharing: nothing
  // is judged or changed meanwhile, and the same run succeeds once it is let
  // go, as when another installation holds the folder.
  if (code == ERROR_SHARING_VIOLATION)
    throw EipzZip(zip::kInstallBusy, path + L" 正被其他程序打开（不允许共享），请关闭后重试: " + win::SystemErrorMessage(code));
  throw Exception(path + L": " + win::SystemErrorMessage(code));
}

// A descriptor in absolute form, for CreateDirectoryW and SetSecurityInfo.
class TreeDescriptor {
 public:
  TreeDescriptor(bool folder, bool adminsOnly)
      : owner_(WellKnownSid(WinBuiltinAdministratorsSid)), acl_(InstallTreeAcl(folder, adminsOnly)) {
    if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd_, owner_.data(), FALSE) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, Acl(), FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      win::RaiseLastOSError();
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &sd_;
    attributes_.bInheritHandle = FALSE;
  }
  TreeDescriptor(const TreeDescriptor&) = delete;
  TreeDescriptor& operator=(const TreeDescriptor&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PSID Owner() { return owner_.data(); }
  PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }

  // Sets owner and protected access on the object behind `handle`.
  void ApplyTo(HANDLE handle, const std::wstring& path) {
    DWORD rc =
        SetSecurityInfo(handle, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        Owner(), nullptr, Acl(), nullptr);
    if (rc != ERROR_SUCCESS) RaiseFor(path, rc);
  }

 private:
  std::vector<BYTE> owner_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The elevated installer must be able to judge and take over entries whose
// access lists leave the administrators out: with these privileges a handle
// opened with backup semantics gets every right whatever the list says.
void EnableTakeOverPrivileges() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return;
  win::ScopedHandle token(raw);
  for (const wchar_t* name : {L"SeBackupPrivilege", L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}) {
    SetPrivilege(token.Get(), name, true);
  }
}

// What this process creates (the transaction's files in .tovi among them)
// is owned by Administrators even where policy makes an administrator's
// objects their creator's: an owner the installing account would otherwise
// fail the state folder's judgement at the next start.
void MakeAdministratorsDefaultOwner() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT, &raw)) return;
  win::ScopedHandle token(raw);
  std::vector<BYTE> admins = WellKnownSid(WinBuiltinAdministratorsSid);
  TOKEN_OWNER owner{admins.data()};
  SetTokenInformation(token.Get(), TokenOwner, &owner, sizeof owner);
}

// Reading and moving can clash with how a running program holds a file;
// the rights over its descriptor never do.
constexpr DWORD kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;
constexpr DWORD kEntryAccess = kSecurityAccess | DELETE | FILE_READ_DATA;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the entry itself: a link or junction is opened, not followed.
win::ScopedHandle OpenEntry(const std::wstring& path, DWORD access = kEntryAccess) {
  return win::ScopedHandle(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::wstring OwnerOf(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &raw) !=
      ERROR_SUCCESS) {
    return {};
  }
  LocalMemory sd(raw);
  return SidText(owner);
}

bool StartsWithMZ(HANDLE handle) {
  char head[2] = {};
  DWORD read = 0;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN)) return false;
  return ReadFile(handle, head, 2, &read, nullptr) && read == 2 && head[0] == 'M' && head[1] == 'Z';
}

// Renaming does not follow the last part of a path on Windows: a link or
// junction is moved, not what it points at.
bool MoveAside(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
}

// A link whose own handle cannot be had (Wine opens a Unix link's target
// even with FILE_FLAG_OPEN_REPARSE_POINT, and moves the target when the link
// is renamed) is neither followed nor moved: the installation stops.
void RefuseUnopenableLink(const std::wstring& path, DWORD listed, DWORD opened) {
  if (listed != INVALID_FILE_ATTRIBUTES && (listed & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !(opened & FILE_ATTRIBUTE_REPARSE_POINT)) {
    throw Exception(path + L" 是一个链接，无法单独移开它（未跟随，未改动）");
  }
}

Stamp Now() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates each missing folder of `path` with `descriptor` in the creating
// call, so no moment passes with inherited access.
void CreateFolders(const std::wstring& path, TreeDescriptor& descriptor) {
  if (Exists(path)) return;
  size_t cut = path.find_last_of(L"\\/");
  if (cut != std::wstring::npos && cut > 0 && path[cut - 1] != L':') CreateFolders(path.substr(0, cut), descriptor);
  if (!CreateDirectoryW(path.c_str(), descriptor.Attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
    RaiseFor(path, GetLastError());
  }
}

std::wstring Child(const std::wstring& folder, const std::wstring& name) {
  return name.empty() ? folder : folder + L"\\" + name;
}

// The names in `folder`, with the attributes the listing gives (read
// without opening the entries).
std::vector<std::pair<std::wstring, DWORD>> List(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, DWORD>> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    RaiseFor(folder, GetLastError());
  }
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name, found.dwFileAttributes);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

struct FileId {
  DWORD volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

SecurityFacts FactsOf(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return {};
  }
  LocalMemory sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(raw, &control, &revision);
  return SecurityFactsOf(owner, dacl, (control & SE_DACL_PRESENT) != 0);
}

FolderIdentity IdentityOf(const FileId& id) { return {id.volume, id.index}; }

// Administrators alone may write below HKLM\SOFTWARE; the 32-bit view, as
// the run's status, so every build finds the one record.
std::optional<TreeIdentity> ReadTreeRecord() {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTreeRecordKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &raw) != ERROR_SUCCESS)
    return std::nullopt;
  win::ScopedRegKey key(raw);
  wchar_t text[1024] = {};
  DWORD size = sizeof(text) - sizeof(wchar_t), type = 0;
  if (RegQueryValueExW(key.Get(), kTreeRecordValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  return ParseTreeIdentity(text);
}

void WriteTreeRecord(const TreeIdentity& identity) {
  HKEY raw = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTreeRecordKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                            nullptr, &raw, nullptr);
  if (rc == ERROR_SUCCESS) {
    win::ScopedRegKey key(raw);
    const std::wstring text = TreeIdentityText(identity);
    rc = RegSetValueExW(key.Get(), kTreeRecordValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // Not fatal: the next run finds the old record, or none, and trusts less.
  if (rc != ERROR_SUCCESS) LogLine(L"the install folder's identity cannot be recorded: " + win::SystemErrorMessage(rc));
}

// The root as SecureInstallRoot judged it in this process.
struct JudgedRoot {
  std::wstring root;  // folded
  FileId id;
};
JudgedRoot judgedRoot;

std::wstring FoldedRoot(const std::wstring& root) { return RecordKey(TrimRoot(root)); }

// Makes a quarantine folder below the root that did not exist before this
// call, and checks through its handle that it is a plain folder (an entry
// made by someone else is never taken for it).
std::wstring MakeFreshQuarantine(const std::wstring& root, TreeDescriptor& descriptor) {
  Stamp stamp = Now();
  for (int attempt = 1; attempt <= 50; ++attempt) {
    std::wstring folder = root + L"\\" + QuarantineFolderName(stamp, attempt);
    if (!CreateDirectoryW(folder.c_str(), descriptor.Attributes())) {
      if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) continue;
      RaiseFor(folder, GetLastError());
    }
    win::ScopedHandle handle = OpenEntry(folder, kSecurityAccess);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(folder, GetLastError());
    DWORD attributes = info.dwFileAttributes | GetFileAttributesW(folder.c_str());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      throw Exception(folder + L" 不是新建的普通目录，未使用");
    }
    return folder;
  }
  throw Exception(root + L": 无法新建隔离目录");
}

// One entry of the state folder and, for a plain folder, everything below
// it. Returns the first entry found untrusted, or empty.
std::wstring UntrustedStateEntry(const std::wstring& state, const std::wstring& relative, DWORD listed) {
  const std::wstring path = Child(state, relative);
  win::ScopedHandle handle = OpenEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!handle) return path;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.Get(), &info)) return path;
  EntryFacts facts;
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.reparsePoint = ((info.dwFileAttributes | listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.links = info.nNumberOfLinks;
  SecurityFacts security = FactsOf(handle.Get());
  facts.owner = security.owner;
  if (relative.empty() && !facts.directory) return path;
  if (!StateEntryTrusted(facts, security, StateEntryAccess(relative), OwnersJudged())) return path;
  if (!facts.directory) return {};
  for (const auto& [name, attributes] : List(path)) {
    std::wstring found = UntrustedStateEntry(state, relative.empty() ? name : relative + L"\\" + name, attributes);
    if (!found.empty()) return found;
  }
  return {};
}

// The state folder of a root that is the administrators' now (no one else
// can add or rename entries in it): trusted as it is, or moved aside whole.
// `record`: what the installer recorded of this root, when it is that root;
// then a state folder other than the recorded one is not trusted either.
// Returns the identity of the state folder kept or made.
FolderIdentity JudgeStateFolder(const std::wstring& root, const std::optional<TreeIdentity>& record,
                                TreeOutcome& outcome) {
  const std::wstring state = root + L"\\" + kStateFolderName;
  TreeDescriptor adminsOnly(true, true);
  auto identity = [&] {
    win::ScopedHandle handle = OpenEntry(state, FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(state, GetLastError());
    return IdentityOf(IdOf(info));
  };
  DWORD listed = GetFileAttributesW(state.c_str());
  if (listed == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) RaiseFor(state, error);
    if (!CreateDirectoryW(state.c_str(), adminsOnly.Attributes())) RaiseFor(state, GetLastError());
    return identity();
  }
  FolderIdentity found;
  {
    win::ScopedHandle handle = OpenEntry(state, kSecurityAccess);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(state, GetLastError());
    RefuseUnopenableLink(state, listed, info.dwFileAttributes);
    found = IdentityOf(IdOf(info));
  }
  std::wstring untrusted = UntrustedStateEntry(state, L"", listed);
  // Assembled elsewhere and moved in while the root was another's, or put
  // there by hand: not the folder the installer kept its state in.
  if (untrusted.empty() && RecordedState(record, root, found) == RecordedFolder::Other)
    untrusted = state + L" (not the state folder recorded for this install folder)";
  if (untrusted.empty()) return found;
  std::wstring quarantine = MakeFreshQuarantine(root, adminsOnly);
  std::wstring aside = quarantine + L"\\" + kStateFolderName;
  if (!MoveAside(state, aside)) RaiseFor(state, GetLastError());
  LogLine(L"the install folder's state was not the administrators' alone (" + untrusted + L"): moved whole to " +
          aside + L", nothing in it read");
  outcome.stateAside = aside;
  if (!CreateDirectoryW(state.c_str(), adminsOnly.Attributes())) RaiseFor(state, GetLastError());
  return identity();
}

// Judges, secures and holds the root; on return `held` is open on it
// without delete sharing, so it cannot be renamed or replaced meanwhile.
TreeOutcome JudgeRoot(const std::wstring& root, win::ScopedHandle& held) {
  EnableTakeOverPrivileges();
  MakeAdministratorsDefaultOwner();
  TreeDescriptor rootDescriptor(true, false);
  TreeOutcome outcome;
  std::optional<TreeIdentity> record = ReadTreeRecord();
  // Once the root was missing or moved aside, only a folder this call made
  // is adopted: one that appears in between was assembled elsewhere.
  bool rootGone = false, madeHere = false;
  // Anyone may create c:\tovi at any moment: a root made or moved aside here
  // is judged again.
  for (int round = 0; round < 4; ++round) {
    win::ScopedHandle handle = OpenEntry(root);
    if (!handle) {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) RaiseFor(root, error);
      rootGone = true;
      madeHere = CreateDirectoryW(root.c_str(), rootDescriptor.Attributes()) != FALSE;
      if (!madeHere && GetLastError() != ERROR_ALREADY_EXISTS) RaiseFor(root, GetLastError());
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(root, GetLastError());
    DWORD listed = GetFileAttributesW(root.c_str());
    RefuseUnopenableLink(root, listed, info.dwFileAttributes);
    bool plainFolder =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    RootVerdict verdict = JudgeExistingRoot(plainFolder, OwnerOf(handle.Get()), OwnersJudged());
    // Another installer started at the same moment may have made it, and
    // recorded it by now.
    if (rootGone && !madeHere) record = ReadTreeRecord();
    const RecordedFolder recorded = RecordedRoot(record, root, IdentityOf(IdOf(info)));
    // Whoever owns it: an administrators' folder can be assembled from what
    // elevated programs left in a user's temporary folder, then moved here.
    std::wstring foreign;
    if (verdict == RootVerdict::Adopt && !madeHere && rootGone && recorded != RecordedFolder::Same)
      foreign = L"it appeared while this run made it";
    if (verdict == RootVerdict::Adopt && !madeHere && recorded == RecordedFolder::Other)
      foreign = L"it is not the folder recorded for the install";
    if (!foreign.empty()) {
      LogLine(root + L": " + foreign);
      verdict = RootVerdict::RenameAside;
    }
    if (verdict == RootVerdict::Adopt) {
      rootDescriptor.ApplyTo(handle.Get(), root);
      // From here only administrators may rename it; the hold keeps it the
      // folder judged until the run's use of it is over. (The judging
      // handle has delete access, which the hold does not share.)
      handle.Reset();
      held = win::ScopedHandle(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      BY_HANDLE_FILE_INFORMATION heldInfo{};
      if (!held || !GetFileInformationByHandle(held.Get(), &heldInfo)) RaiseFor(root, GetLastError());
      if (!(IdOf(heldInfo) == IdOf(info))) {  // swapped in between: what came is not adopted
        rootGone = true;
        madeHere = false;
        continue;
      }
      // The state folder is compared with the record only in the recorded
      // root; a root of an install from before records were kept is adopted
      // once by the rules above, then recorded.
      const FolderIdentity state =
          JudgeStateFolder(root, recorded == RecordedFolder::Same ? record : std::nullopt, outcome);
      const TreeIdentity now{FoldedRoot(root), IdentityOf(IdOf(info)), state};
      if (!record || TreeIdentityText(*record) != TreeIdentityText(now)) WriteTreeRecord(now);
      judgedRoot = {FoldedRoot(root), IdOf(info)};
      return outcome;
    }
    handle.Reset();
    Stamp stamp = Now();
    for (int attempt = 1;; ++attempt) {
      std::wstring aside = UntrustedRootName(root, stamp, attempt);
      if (MoveAside(root, aside)) {
        outcome.renamedAside = aside;
        rootGone = true;
        madeHere = false;
        LogLine(root + L" was not the administrators' folder: renamed to " + aside + L", never used");
        break;
      }
      DWORD error = GetLastError();
      if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) || attempt == 20) RaiseFor(root, error);
    }
  }
  throw Exception(root + L" 被其他程序反复创建，无法安全使用");
}

class TreeWalk {
 public:
  TreeWalk(const std::wstring& root, const std::set<std::wstring>& recorded)
      : root_(root), recorded_(RecordKeys(recorded)), ownersJudged_(OwnersJudged()) {}

  void Folder(const std::wstring& relative, bool inQuarantine) {
    for (const auto& [name, attributes] : List(Child(root_, relative))) {
      // Judged on its own, and the administrators' alone.
      if (relative.empty() && SameTextAscii(name, kStateFolderName)) continue;
      std::wstring childRelative = relative.empty() ? name : relative + L"\\" + name;
      // Only a plain folder of that name is a quarantine left as it is.
      bool quarantineFolder = relative.empty() && IsQuarantineFolderName(name) &&
                              (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      Entry(childRelative, attributes, inQuarantine || quarantineFolder);
    }
  }

  TreeOutcome outcome;

 private:
  // `listed`: the attributes the folder's listing gave, read without
  // opening the entry.
  void Entry(const std::wstring& relative, DWORD listed, bool inQuarantine) {
    std::wstring path = root_ + L"\\" + relative;
    win::ScopedHandle handle = OpenEntry(path);
    bool readable = true;
    if (!handle && GetLastError() == ERROR_SHARING_VIOLATION) {
      handle = OpenEntry(path, kSecurityAccess);
      readable = false;
    }
    if (!handle) RaiseFor(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(path, GetLastError());
    RefuseUnopenableLink(path, listed, info.dwFileAttributes);
    EntryFacts facts;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.reparsePoint = ((info.dwFileAttributes | listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.links = info.nNumberOfLinks;
    // A file that cannot be read counts as an image.
    facts.executableImage = !facts.directory && !facts.reparsePoint && (!readable || StartsWithMZ(handle.Get()));
    facts.recorded = recorded_.count(RecordKey(relative)) != 0;
    facts.owner = OwnerOf(handle.Get());

    if (JudgeEntry(facts, ownersJudged_) == EntryVerdict::Quarantine) {
      // What is already in a quarantine stays as it is; a link or a second
      // name of a file there is not given the tree's access either.
      if (!inQuarantine) {
        handle.Reset();
        MoveToQuarantine(relative);
      }
      return;
    }
    (facts.directory ? (inQuarantine ? quarantineFolder_ : folder_) : (inQuarantine ? quarantineFile_ : file_))
        .ApplyTo(handle.Get(), path);
    handle.Reset();
    if (facts.directory) Folder(relative, inQuarantine);
  }

  // The folder holding the entry is already the administrators': no one
  // else can swap the entry before it moves.
  void MoveToQuarantine(const std::wstring& relative) {
    if (quarantine_.empty()) quarantine_ = MakeFreshQuarantine(root_, quarantineFolder_);
    std::wstring target = quarantine_ + L"\\" + relative;
    CreateFolders(target.substr(0, target.find_last_of(L'\\')), quarantineFolder_);
    if (!MoveAside(root_ + L"\\" + relative, target)) RaiseFor(root_ + L"\\" + relative, GetLastError());
    outcome.quarantined.push_back(target);
  }

  std::wstring root_;
  std::set<std::wstring> recorded_;
  bool ownersJudged_;
  std::wstring quarantine_;
  TreeDescriptor folder_{true, false};
  TreeDescriptor file_{false, false};
  TreeDescriptor quarantineFolder_{true, true};
  TreeDescriptor quarantineFile_{false, true};
};

// Removes the entry behind `handle` (opened with DELETE and
// FILE_WRITE_ATTRIBUTES): a read-only file is made writable first.
bool DeleteByHandle(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!basic.FileAttributes) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// The names in the folder behind `folder` (opened with FILE_LIST_DIRECTORY),
// read through that handle: what is listed is what it holds, whatever the
// path names meanwhile.
bool ListByHandle(HANDLE folder, std::vector<std::pair<std::wstring, DWORD>>& names) {
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(folder, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                      buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      return GetLastError() == ERROR_NO_MORE_FILES;
    }
    auto* at = reinterpret_cast<const BYTE*>(buffer.data());
    for (;;) {
      auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.emplace_back(name, entry->FileAttributes);
      if (!entry->NextEntryOffset) break;
      at += entry->NextEntryOffset;
    }
  }
}

// `listed`: the listing's attributes (INVALID_FILE_ATTRIBUTES for the top).
bool DeleteEntry(const std::wstring& path, DWORD listed) {
  // Held without delete sharing: no one renames or replaces it while it is
  // listed, so the names below are the ones in this folder.
  win::ScopedHandle handle(CreateFileW(path.c_str(),
                                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY |
                                           SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.Get(), &info)) return false;
  if (listed == INVALID_FILE_ATTRIBUTES) listed = GetFileAttributesW(path.c_str());
  if ((listed & FILE_ATTRIBUTE_REPARSE_POINT) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Opened through to its target (Wine): neither listed nor removed.
    LogLine(L"not removed, a link that cannot be opened as itself: " + path);
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return DeleteByHandle(handle.Get());
  bool clean = true;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    std::vector<std::pair<std::wstring, DWORD>> names;
    if (!ListByHandle(handle.Get(), names)) return false;
    for (const auto& [name, attributes] : names) clean = DeleteEntry(path + L"\\" + name, attributes) && clean;
  }
  return DeleteByHandle(handle.Get()) && clean;
}

}  // namespace

bool OwnersJudged() {
  // Wine shows its own system folder as owned by the one user that runs
  // everything; Windows by TrustedInstaller, which no user can change.
  static const bool judged = [] {
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return true;
    wchar_t system[MAX_PATH + 1] = {};
    if (!GetSystemDirectoryW(system, MAX_PATH)) return true;
    win::ScopedHandle handle = OpenEntry(system, READ_CONTROL | FILE_READ_ATTRIBUTES);
    return !handle || IsAdministrativeAccount(OwnerOf(handle.Get()));
  }();
  return judged;
}

std::vector<BYTE> InstallTreeAcl(bool folder, bool adminsOnly) {
  auto admins = WellKnownSid(WinBuiltinAdministratorsSid);
  auto system = WellKnownSid(WinLocalSystemSid);
  auto users = WellKnownSid(WinBuiltinUsersSid);
  DWORD size = sizeof(ACL);
  for (auto* sid : {&admins, &system, &users}) {
    size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid->size());
  }
  std::vector<BYTE> buffer(size);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, size, ACL_REVISION)) win::RaiseLastOSError();
  const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, admins.data()) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system.data()) ||
      (!adminsOnly &&
       !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, users.data()))) {
    win::RaiseLastOSError();
  }
  return buffer;
}

SecurityFacts SecurityFactsOf(PSID owner, PACL dacl, bool daclPresent) {
  SecurityFacts facts;
  facts.owner = SidText(owner);
  // A present but null list grants everyone everything, as a missing one.
  facts.hasDacl = daclPresent && dacl;
  if (!facts.hasDacl) return facts;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      facts.dacl.push_back({AceKind::Other, 0, 0, L""});
      continue;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    AceFacts entry;
    entry.flags = header->AceFlags;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE: {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        entry.kind = AceKind::Allow;
        entry.mask = allowed->Mask;
        entry.sid = SidText(&allowed->SidStart);
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        entry.kind = AceKind::Deny;
        break;
      default:
        entry.kind = AceKind::Other;
        break;
    }
    facts.dacl.push_back(entry);
  }
  return facts;
}

TreeOutcome SecureInstallRoot(const std::wstring& rootArg) {
  win::ScopedHandle held;
  return JudgeRoot(TrimRoot(rootArg), held);
}

bool HeldByAnother(const std::exception& e) {
  auto* error = dynamic_cast<const EipzZip*>(&e);
  return error && error->Code == zip::kInstallBusy;
}

bool InstallRootJudged(const std::wstring& rootArg) {
  const std::wstring root = TrimRoot(rootArg);
  if (judgedRoot.root.empty() || judgedRoot.root != FoldedRoot(root)) return false;
  win::ScopedHandle handle = OpenEntry(root, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !GetFileInformationByHandle(handle.Get(), &info)) return false;
  DWORD attributes = info.dwFileAttributes | GetFileAttributesW(root.c_str());
  return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         IdOf(info) == judgedRoot.id;
}

TreeOutcome SecureInstallTree(const std::wstring& rootArg, const std::function<std::set<std::wstring>()>& recorded) {
  const std::wstring root = TrimRoot(rootArg);
  win::ScopedHandle held;
  TreeOutcome judged = JudgeRoot(root, held);
  // A record from a state folder moved aside, or from a new root, exempts
  // nothing.
  std::set<std::wstring> paths;
  if (judged.renamedAside.empty() && judged.stateAside.empty() && recorded) paths = recorded();
  TreeWalk walk(root, paths);
  walk.Folder(L"", false);
  walk.outcome.renamedAside = judged.renamedAside;
  walk.outcome.stateAside = judged.stateAside;
  return walk.outcome;
}

void ApplyTreeAccess(const std::wstring& rootArg, const std::set<std::wstring>& relativePaths) {
  const std::wstring root = TrimRoot(rootArg);
  TreeDescriptor file(false, false);
  for (const std::wstring& relative : relativePaths) {
    std::wstring path = root + L"\\" + ReplaceAll(relative, L"/", L"\\");
    win::ScopedHandle handle = OpenEntry(path, kSecurityAccess);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !GetFileInformationByHandle(handle.Get(), &info)) continue;
    DWORD attributes = info.dwFileAttributes | GetFileAttributesW(path.c_str());
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1) continue;
    try {
      file.ApplyTo(handle.Get(), path);
    } catch (const std::exception& e) {
      LogLine(L"the tree's access not set: " + ErrorMessageOf(e));
    }
  }
}

void PrepareProtectedFolder(const std::wstring& folder, bool adminsOnly) {
  const std::wstring path = TrimRoot(folder);
  TreeDescriptor descriptor(true, adminsOnly);
  CreateFolders(path, descriptor);
  win::ScopedHandle handle = OpenEntry(path);
  if (!handle) RaiseFor(path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(path, GetLastError());
  // A link made by someone else would carry the install, and its access
  // rules, somewhere of their choosing.
  // (Read by path as well: Wine opens a Unix link's target even so.)
  DWORD attributes = info.dwFileAttributes | GetFileAttributesW(path.c_str());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) throw Exception(path + L" 是一个链接，不能作为安装目录");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw Exception(path + L" 不是目录");
  descriptor.ApplyTo(handle.Get(), path);
}

bool DeleteTreeNoFollow(const std::wstring& folder) {
  const std::wstring path = TrimRoot(folder);
  DWORD listed = GetFileAttributesW(path.c_str());
  if (listed == INVALID_FILE_ATTRIBUTES) return true;
  if (listed & FILE_ATTRIBUTE_REPARSE_POINT) {
    LogLine(L"not removed, a link: " + path);
    return false;
  }
  return DeleteEntry(path, listed);
}

bool KeepRunningImage(HMODULE module, const std::wstring& target, std::wstring& why) {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) {
    why = L"the program's path: " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  path.resize(n);
  // No one may change or rename it from here until its bytes are read.
  win::ScopedHandle source(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  LARGE_INTEGER size{};
  if (!source || !GetFileSizeEx(source.Get(), &size) || size.QuadPart <= 0 || size.QuadPart > (512 << 20)) {
    why = path + L": " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  std::vector<std::uint8_t> bytes(static_cast<size_t>(size.QuadPart));
  for (size_t at = 0; at < bytes.size();) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1 << 20));
    if (!ReadFile(source.Get(), bytes.data() + at, want, &got, nullptr) || got == 0) {
      why = path + L": " + win::SystemErrorMessage(GetLastError());
      return false;
    }
    at += got;
  }
  std::string difference;
  if (!ImageMatchesFile(reinterpret_cast<const std::uint8_t*>(module), bytes, difference)) {
    why = path + L" is not the running program (" + Utf8ToWide(difference) + L")";
    return false;
  }
  TreeDescriptor descriptor(false, false);
  const std::wstring part = target + L".tovi-part";
  win::ScopedHandle out(CreateFileW(part.c_str(), GENERIC_WRITE, 0, descriptor.Attributes(), CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  bool written = static_cast<bool>(out);
  for (size_t at = 0; written && at < bytes.size();) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1 << 20));
    written = WriteFile(out.Get(), bytes.data() + at, want, &put, nullptr) && put == want;
    at += put;
  }
  written = written && FlushFileBuffers(out.Get());
  out.Reset();
  if (!written || !MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = target + L": " + win::SystemErrorMessage(GetLastError());
    DeleteFileW(part.c_str());
    return false;
  }
  return true;
}

}  // namespace tovi

#include "install/win/folder_access.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/exception.h"
#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "setup/processes.h"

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

class TreeWalk {
 public:
  TreeWalk(const std::wstring& root, const std::set<std::wstring>& recorded)
      : root_(root), recorded_(RecordKeys(recorded)), account_(ProcessAccountSid()) {}

  void Folder(const std::wstring& relative, bool inQuarantine) {
    std::wstring folder = relative.empty() ? root_ : root_ + L"\\" + relative;
    std::vector<std::pair<std::wstring, DWORD>> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return;
      RaiseFor(folder, GetLastError());
    }
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.emplace_back(name, found.dwFileAttributes);
    } while (FindNextFileW(search, &found));
    FindClose(search);

    for (const auto& [name, attributes] : names) {
      std::wstring childRelative = relative.empty() ? name : relative + L"\\" + name;
      bool quarantineFolder = relative.empty() && SameTextAscii(name, kQuarantineFolder);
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

    if (JudgeEntry(facts, account_) == EntryVerdict::Quarantine) {
      // What is already in the quarantine stays as it is; a link or a
      // second name of a file there is not given the tree's access either.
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
    if (quarantine_.empty()) {
      std::wstring base = root_ + L"\\" + kQuarantineFolder + L"\\" + StampText(Now());
      quarantine_ = base;
      for (int n = 2; Exists(quarantine_); ++n) quarantine_ = base + L"-" + std::to_wstring(n);
    }
    std::wstring target = quarantine_ + L"\\" + relative;
    CreateFolders(target.substr(0, target.find_last_of(L'\\')), quarantineFolder_);
    if (!MoveAside(root_ + L"\\" + relative, target)) RaiseFor(root_ + L"\\" + relative, GetLastError());
    outcome.quarantined.push_back(target);
  }

  std::wstring root_;
  std::set<std::wstring> recorded_;
  std::wstring account_;
  std::wstring quarantine_;
  TreeDescriptor folder_{true, false};
  TreeDescriptor file_{false, false};
  TreeDescriptor quarantineFolder_{true, true};
  TreeDescriptor quarantineFile_{false, true};
};

}  // namespace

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

std::wstring ProcessAccountSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win::ScopedHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size ? size : 1);
  if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return {};
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

TreeOutcome SecureInstallTree(const std::wstring& rootArg, const std::set<std::wstring>& recorded) {
  const std::wstring root = TrimRoot(rootArg);
  EnableTakeOverPrivileges();
  TreeDescriptor rootDescriptor(true, false);
  TreeOutcome outcome;
  // Anyone may create c:\tovi at any moment: a root made or moved aside here
  // must be made by this call, else it is judged again.
  for (int round = 0; round < 3; ++round) {
    win::ScopedHandle handle = OpenEntry(root);
    if (!handle) {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) RaiseFor(root, error);
      if (CreateDirectoryW(root.c_str(), rootDescriptor.Attributes())) return outcome;
      if (GetLastError() != ERROR_ALREADY_EXISTS) RaiseFor(root, GetLastError());
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.Get(), &info)) RaiseFor(root, GetLastError());
    DWORD listed = GetFileAttributesW(root.c_str());
    RefuseUnopenableLink(root, listed, info.dwFileAttributes);
    bool plainFolder =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (JudgeExistingRoot(plainFolder, OwnerOf(handle.Get()), ProcessAccountSid()) == RootVerdict::Adopt) {
      rootDescriptor.ApplyTo(handle.Get(), root);
      handle.Reset();
      TreeWalk walk(root, recorded);
      walk.Folder(L"", false);
      walk.outcome.renamedAside = outcome.renamedAside;
      return walk.outcome;
    }
    handle.Reset();
    Stamp stamp = Now();
    for (int attempt = 1;; ++attempt) {
      std::wstring aside = UntrustedRootName(root, stamp, attempt);
      if (MoveAside(root, aside)) {
        outcome.renamedAside = aside;
        break;
      }
      DWORD error = GetLastError();
      if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) || attempt == 20) RaiseFor(root, error);
    }
  }
  throw Exception(root + L" 被其他程序反复创建，无法安全使用");
}

bool InstallRootAdoptable(const std::wstring& rootArg) {
  const std::wstring root = TrimRoot(rootArg);
  win::ScopedHandle handle = OpenEntry(root);
  if (!handle) return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.Get(), &info)) return false;
  DWORD attributes = info.dwFileAttributes | GetFileAttributesW(root.c_str());
  bool plainFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  return JudgeExistingRoot(plainFolder, OwnerOf(handle.Get()), ProcessAccountSid()) == RootVerdict::Adopt;
}

void PrepareProtectedFolder(const std::wstring& folder) {
  const std::wstring path = TrimRoot(folder);
  TreeDescriptor descriptor(true, false);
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

}  // namespace tovi

#include "app/folder_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "base/exception.h"
#include "base/win/os_error.h"

namespace tovi {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> sid(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) win::RaiseLastOSError();
  sid.resize(size);
  return sid;
}

// Owners and grantees that may write the install folders.
bool Trusted(PSID sid) {
  static const WELL_KNOWN_SID_TYPE kTrusted[] = {WinBuiltinAdministratorsSid, WinLocalSystemSid};
  for (auto type : kTrusted) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  // TrustedInstaller, which owns Windows' own folders.
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  bool trusted = std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  LocalFree(text);
  return trusted;
}

constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL;

void CreateFolderTree(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  size_t cut = path.find_last_of(L"\\/");
  if (cut != std::wstring::npos && cut > 0 && path[cut - 1] != L':') CreateFolderTree(path.substr(0, cut));
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) win::RaiseLastOSError();
}

}  // namespace

std::vector<BYTE> ProgramFilesLikeAcl() {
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
  const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, admins.data()) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system.data()) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, users.data())) {
    win::RaiseLastOSError();
  }
  return buffer;
}

static void Protect(const std::wstring& folder) {
  auto admins = WellKnownSid(WinBuiltinAdministratorsSid);
  std::vector<BYTE> buffer = ProgramFilesLikeAcl();
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   admins.data(), nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) throw win::EOSError(rc);
}

bool SecurityOpenToOthers(PSID owner, PACL dacl) {
  if (!owner || !Trusted(owner)) return true;
  if (!dacl) return true;  // a null list grants everyone everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (Trusted(sid)) continue;
    if (allowed->Mask & kWriteRights) return true;
  }
  return false;
}

bool FolderOpenToOthers(const std::wstring& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return true;
  SecurityDescriptor sd(raw);
  return SecurityOpenToOthers(owner, dacl);
}

void PrepareProtectedFolder(const std::wstring& folder) {
  std::wstring path = folder;
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  DWORD attrs = GetFileAttributesW(path.c_str());
  bool created = false;
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    CreateFolderTree(path);
    created = true;
    attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) win::RaiseLastOSError();
  }
  // A link made by someone else would carry the install, and its access
  // rules, somewhere of their choosing.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) throw Exception(path + L" 是一个链接，不能作为安装目录");
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) throw Exception(path + L" 不是目录");
  if (created || FolderOpenToOthers(path)) Protect(path);
}

}  // namespace tovi

#include "setup/shortcut.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <cwchar>

#include "base/win/com.h"
#include "base/win/dll.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "setup/shortcut_rules.h"

namespace tovi {

namespace {

std::wstring OleErrorText(HRESULT code) {
  wchar_t head[64];
  std::swprintf(head, 64, L"COM error 0x%08lX", static_cast<unsigned long>(code));
  std::wstring text = win::SystemErrorMessage(static_cast<DWORD>(code));
  return text.empty() ? std::wstring(head) : std::wstring(head) + L": " + text;
}

// The current user's desktop folder; as LocalSystem (a service or a
// start-up script, with no user at the screen) the public desktop, which
// every user sees. Empty when the shell cannot name it.
std::wstring DesktopFolder() {
  // Loaded when needed, not imported: see RunElevated.
  win::ScopedModule shell = win::LoadSystemLibrary(L"shell32.dll");
  auto getFolderPath = win::GetProc<decltype(&SHGetFolderPathW)>(shell.Get(), "SHGetFolderPathW");
  wchar_t path[MAX_PATH] = {};
  const int folder = RunsAsLocalSystem() ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOPDIRECTORY;
  if (!getFolderPath || FAILED(getFolderPath(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path))) {
    return {};
  }
  return path;
}

bool FileExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

struct ShellLink {
  win::ScopedComPtr<IShellLinkW> link;
  win::ScopedComPtr<IPersistFile> file;
};

HRESULT CreateShellLink(ShellLink& out) {
  HRESULT hr = win::CreateInProcInstance(CLSID_ShellLink, IID_IShellLinkW, out.link.ReceiveVoid());
  if (SUCCEEDED(hr)) hr = out.link->QueryInterface(IID_IPersistFile, out.file.ReceiveVoid());
  return hr;
}

}  // namespace

EOleSysError::EOleSysError(HRESULT code) : Exception(OleErrorText(code)), code_(code) {}

bool RunsAsLocalSystem() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::ScopedHandle token(raw);
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid) != FALSE;
}

std::wstring DesktopShortcutPath(const std::wstring& ShortcutName) {
  std::wstring desktop = DesktopFolder();
  return desktop.empty() ? std::wstring() : ShortcutFilePath(desktop, CleanShortcutName(ShortcutName));
}

std::wstring ShortcutTargetAt(const std::wstring& path) {
  if (path.empty() || !FileExists(path)) return {};

  // Declared first so that the interfaces are released before COM is.
  win::ScopedCoInit com;
  if (!com.Succeeded()) return {};
  ShellLink shellLink;
  if (FAILED(CreateShellLink(shellLink))) return {};

  // A file that does not load as a link reads as an empty target.
  shellLink.file->Load(path.c_str(), STGM_READ);
  wchar_t target[MAX_PATH] = {};
  WIN32_FIND_DATAW unused{};
  if (FAILED(shellLink.link->GetPath(target, MAX_PATH, &unused, SLGP_UNCPRIORITY))) return {};
  target[MAX_PATH - 1] = L'\0';
  return target;
}

std::wstring GetDesktopShortcutTarget(const std::wstring& ShortcutName) {
  std::wstring desktop = DesktopFolder();
  if (desktop.empty()) return {};
  return ShortcutTargetAt(ShortcutFilePath(desktop, ShortcutName));
}

std::vector<std::wstring> KnownDesktopFolders() {
  std::vector<std::wstring> folders;
  win::ScopedModule shell = win::LoadSystemLibrary(L"shell32.dll");
  auto getFolderPath = win::GetProc<decltype(&SHGetFolderPathW)>(shell.Get(), "SHGetFolderPathW");
  for (int folder : {CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_DESKTOPDIRECTORY}) {
    wchar_t path[MAX_PATH] = {};
    if (getFolderPath && SUCCEEDED(getFolderPath(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path)))
      folders.push_back(path);
  }
  // Other accounts' desktops, as their profiles lie on this machine (a
  // desktop redirected elsewhere is not among them).
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                    KEY_READ | KEY_WOW64_64KEY, &raw) != ERROR_SUCCESS)
    return folders;
  win::ScopedRegKey list(raw);
  wchar_t sid[256];
  for (DWORD i = 0;; ++i) {
    DWORD sidLength = 256;
    if (RegEnumKeyExW(list.Get(), i, sid, &sidLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    wchar_t profile[MAX_PATH] = {}, expanded[MAX_PATH] = {};
    DWORD size = sizeof profile - sizeof(wchar_t);
    if (RegGetValueW(list.Get(), sid, L"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, profile, &size) != ERROR_SUCCESS)
      continue;
    DWORD n = ExpandEnvironmentStringsW(profile, expanded, MAX_PATH);
    if (n > 0 && n <= MAX_PATH && expanded[0] != L'\0') folders.push_back(std::wstring(expanded) + L"\\Desktop");
  }
  return folders;
}

void CreateDesktopShortcut(const std::wstring& Target, const std::wstring& Arguments, const std::wstring& ShortcutName,
                           bool Delete) {
  std::wstring name = CleanShortcutName(ShortcutName);
  std::wstring desktop = DesktopFolder();
  if (desktop.empty()) return;
  std::wstring path = ShortcutFilePath(desktop, name);

  switch (DecideShortcutAction(GetDesktopShortcutTarget(name), Target, Delete)) {
    case ShortcutAction::Keep:
      return;
    case ShortcutAction::Delete:
      DeleteFileW(path.c_str());
      return;
    case ShortcutAction::Write:
      break;
  }

  // COM is started here, on the thread that makes the link, not with the
  // program: declared first so that the link is released before COM is.
  win::ScopedCoInit com;
  ShellLink shellLink;
  if (HRESULT hr = CreateShellLink(shellLink); FAILED(hr)) throw EOleSysError(hr);
  std::wstring workingFolder = ShortcutWorkingFolder(Target);
  // Failures from here on leave no shortcut and are not reported: the
  // installation is complete without one.
  shellLink.link->SetPath(Target.c_str());
  shellLink.link->SetArguments(Arguments.c_str());
  shellLink.link->SetWorkingDirectory(workingFolder.c_str());
  shellLink.file->Save(path.c_str(), FALSE);
}

}  // namespace tovi

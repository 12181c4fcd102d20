#include "install/win/service_program.h"

#include <windows.h>

#include "base/exception.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/program_path.h"
#include "install/win/folder_access.h"

namespace tovi {

namespace {

// Set by the system's setup in a key only administrators write; the
// environment's %ProgramFiles% is the caller's.
std::wstring ProgramFilesDir() {
  wchar_t value[MAX_PATH + 1] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir",
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return L"";
  std::wstring dir(value);
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

std::wstring CompanyFolder() {
  const std::wstring base = ProgramFilesDir();
  return base.empty() ? base : base + L"\\Tovi";
}

std::wstring UpdateFolder() {
  const std::wstring company = CompanyFolder();
  return company.empty() ? company : company + L"\\Update";
}

}  // namespace

std::wstring ServiceProgramPath() {
  const std::wstring folder = UpdateFolder();
  return folder.empty() ? folder : folder + L"\\tovisetup.exe";
}

bool PlaceServiceProgram(std::wstring& why) {
  const std::wstring target = ServiceProgramPath();
  if (target.empty()) {
    why = L"the system names no Program Files folder";
    return false;
  }
  if (SameTextAscii(ProgramPath(), target)) return true;
  try {
    // Administrators and SYSTEM only, set through the folder's handle even
    // where it exists already.
    PrepareProtectedFolder(UpdateFolder(), true);
  } catch (const std::exception& e) {
    why = ErrorMessageOf(e);
    return false;
  }
  if (KeepRunningImage(GetModuleHandleW(nullptr), target, why)) return true;
  // The service may be running the copy there: a running program can be
  // renamed, not replaced.
  const std::wstring aside = target + L".old";
  DeleteFileW(aside.c_str());
  // (Deleted by the next placement or the removal, never at a restart by
  // name: a later install may have put its own file there by then.)
  if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  return KeepRunningImage(GetModuleHandleW(nullptr), target, why);
}

void RemoveServiceProgram() {
  const std::wstring folder = UpdateFolder();
  if (folder.empty()) return;
  // A copy still running stays, and its folder: a deletion at the next
  // restart would go by name and take the program of a later install.
  bool left = false;
  for (const std::wstring& file : {ServiceProgramPath(), ServiceProgramPath() + L".old"}) {
    if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      LogLine(L"update service: its program is left, still in use: " + file);
      left = true;
    }
  }
  if (left) return;
  RemoveDirectoryW(folder.c_str());
  RemoveDirectoryW(CompanyFolder().c_str());
}

}  // namespace tovi

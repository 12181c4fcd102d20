#include "base/win/dll.h"

#include <string>

namespace tovi::win {

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

bool HardenDllSearch() {
  // kernel32 is always loaded; these entry points are missing on Vista without
  // KB2533623, so they are looked up rather than imported.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  SetDllDirectoryW(L"");
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto setDefault = GetProc<SetDefaultDllDirectoriesFn>(kernel, "SetDefaultDllDirectories");
  return setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

ScopedModule LoadSystemLibrary(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ScopedModule();
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  // The DLL's own dependencies are searched from its folder, not ours.
  return ScopedModule(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace tovi::win

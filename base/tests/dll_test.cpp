// A DLL planted beside the program is never loaded once the search is hardened.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/win/dll.h"

namespace tovi::win {
namespace {

bool IsPlanted(HMODULE m) { return GetProcAddress(m, "ToviPlantedMarker") != nullptr; }

std::wstring ModulePath(HMODULE m) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
  return std::wstring(path, n);
}

TEST(DllLoading, PlantedDllsBesideTheProgramAreNotLoaded) {
  // Before hardening, the default search finds a DLL in the program's folder.
  HMODULE before = LoadLibraryW(L"toviplant.dll");
  ASSERT_TRUE(before) << "the planted DLL is not beside the test";
  EXPECT_TRUE(IsPlanted(before));
  FreeLibrary(before);

  HardenDllSearch();

  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"toviplant.dll"), nullptr) << "the program's folder is no longer searched";
  EXPECT_FALSE(LoadSystemLibrary(L"toviplant.dll"));

  // A system name with a planted copy beside the program: the real one loads.
  ScopedModule netapi = LoadSystemLibrary(L"netapi32.dll");
  ASSERT_TRUE(netapi);
  EXPECT_FALSE(IsPlanted(netapi.Get()));
  EXPECT_TRUE(GetProcAddress(netapi.Get(), "NetWkstaTransportEnum"));
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(_wcsnicmp(ModulePath(netapi.Get()).c_str(), system, n), 0) << ModulePath(netapi.Get());

  HMODULE byName = LoadLibraryW(L"netapi32.dll");
  ASSERT_TRUE(byName);
  EXPECT_FALSE(IsPlanted(byName));
  FreeLibrary(byName);
}

}  // namespace
}  // namespace tovi::win

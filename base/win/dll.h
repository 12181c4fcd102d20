// DLL loading restricted to System32.
//
// The installer runs elevated, often from a Downloads folder; a DLL planted
// beside it must never be loaded. HardenDllSearch() runs first thing in the
// process; every DLL that is not a static import is loaded through
// LoadSystemLibrary().
#pragma once

#include "base/win/scoped.h"

namespace tovi::win {

// Removes the application folder and the current folder from the DLL search
// order. Returns true when SetDefaultDllDirectories was available; on an older
// Vista only the current folder can be taken out (SetDllDirectory("")), which
// is why every run-time load names its full System32 path as well.
bool HardenDllSearch();

// Loads a DLL by its full System32 path. Empty on failure (last error set).
ScopedModule LoadSystemLibrary(const wchar_t* name);

// Looks up an export and casts it to the function type F.
template <typename F>
F GetProc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace tovi::win

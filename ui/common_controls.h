// The common controls (version 6, bound through the manifest), loaded when
// the first control needs them rather than imported: an import loads them,
// and the display driver with them, before the program's first line.
#pragma once

#include <windows.h>
#include <commctrl.h>

namespace tovi::ui {

struct CommonControls {
  HMODULE module = nullptr;
  decltype(&::SetWindowSubclass) setWindowSubclass = nullptr;
  decltype(&::RemoveWindowSubclass) removeWindowSubclass = nullptr;
  decltype(&::DefSubclassProc) defSubclassProc = nullptr;
};

// The common controls with their window classes registered, loaded on the
// first call (from any thread). Raises Exception when they cannot be loaded.
//
// Loaded on the thread that makes the windows, not on a worker beside it:
// under Wine a worker inside the library's start-up (holding the loader's
// lock) and a thread making a window wait for each other for ever.
const CommonControls& LoadedCommonControls();

}  // namespace tovi::ui

#include "ui/common_controls.h"

#include "base/exception.h"
#include "base/startup_trace.h"
#include "base/win/dll.h"
#include "base/win/os_error.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace tovi::ui {
namespace {

CommonControls controls;
DWORD loadError = 0;

BOOL CALLBACK Load(PINIT_ONCE, PVOID, PVOID*) {
  // By name, never by path: the manifest's binding then yields version 6
  // (the System32 file is version 5). Outside that binding only System32 is
  // searched; where that flag is unknown (Vista without KB2533623) the
  // binding still comes first, as it did for the import.
  HMODULE dll = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dll && GetLastError() == ERROR_INVALID_PARAMETER) dll = LoadLibraryW(L"comctl32.dll");
  if (!dll) {
    loadError = GetLastError();
    return TRUE;
  }
  auto init = win::GetProc<decltype(&::InitCommonControlsEx)>(dll, "InitCommonControlsEx");
  CommonControls c;
  c.module = dll;
  c.setWindowSubclass = win::GetProc<decltype(c.setWindowSubclass)>(dll, "SetWindowSubclass");
  c.removeWindowSubclass = win::GetProc<decltype(c.removeWindowSubclass)>(dll, "RemoveWindowSubclass");
  c.defSubclassProc = win::GetProc<decltype(c.defSubclassProc)>(dll, "DefSubclassProc");
  if (!init || !c.setWindowSubclass || !c.removeWindowSubclass || !c.defSubclassProc) {
    loadError = ERROR_PROC_NOT_FOUND;
    return TRUE;
  }
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_WIN95_CLASSES};
  init(&icc);
  controls = c;
  StartupMark("common_controls_loaded");
  return TRUE;
}

}  // namespace

const CommonControls& LoadedCommonControls() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  InitOnceExecuteOnce(&once, &Load, nullptr, nullptr);
  if (!controls.module) {
    throw Exception(L"The common controls cannot be loaded: " + win::SystemErrorMessage(loadError));
  }
  return controls;
}

}  // namespace tovi::ui

#include "base/win/com.h"

#include "base/win/dll.h"

namespace tovi::win {
namespace {

struct Ole32 {
  decltype(&::CoInitializeEx) initialize = nullptr;
  decltype(&::CoUninitialize) uninitialize = nullptr;
  decltype(&::CoCreateInstance) createInstance = nullptr;
  DWORD loadError = 0;
};

Ole32 ole;

BOOL CALLBACK LoadOle32(PINIT_ONCE, PVOID, PVOID*) {
  HMODULE dll = LoadSystemLibrary(L"ole32.dll").Take();
  if (dll) {
    ole.initialize = GetProc<decltype(&::CoInitializeEx)>(dll, "CoInitializeEx");
    ole.uninitialize = GetProc<decltype(&::CoUninitialize)>(dll, "CoUninitialize");
    ole.createInstance = GetProc<decltype(&::CoCreateInstance)>(dll, "CoCreateInstance");
  }
  if (!ole.initialize || !ole.uninitialize || !ole.createInstance) {
    ole.loadError = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
    ole.initialize = nullptr;
  }
  return TRUE;
}

// Loaded once and kept for the process: objects and apartments outlive any
// one caller, so ole32 is never unloaded.
const Ole32& TheOle32() noexcept {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  InitOnceExecuteOnce(&once, &LoadOle32, nullptr, nullptr);
  return ole;
}

}  // namespace

HRESULT CoInitializeApartment() noexcept {
  const Ole32& ole = TheOle32();
  if (!ole.initialize) return HRESULT_FROM_WIN32(ole.loadError);
  return ole.initialize(nullptr, COINIT_APARTMENTTHREADED);
}

void CoUninitializeThread() noexcept {
  const Ole32& ole = TheOle32();
  if (ole.initialize) ole.uninitialize();
}

HRESULT CreateInProcInstance(REFCLSID clsid, REFIID iid, void** out) noexcept {
  *out = nullptr;
  const Ole32& ole = TheOle32();
  if (!ole.initialize) return HRESULT_FROM_WIN32(ole.loadError);
  return ole.createInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out);
}

}  // namespace tovi::win

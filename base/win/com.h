// COM through ole32 loaded from System32 the first time it is wanted. An
// import would load ole32 (and RPC, combase, oleaut32) before the program's
// first line, on the way to the window, which needs none of it.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace tovi::win {

// CoInitializeEx on the calling thread, as a single-threaded apartment.
// Fails with the load error when ole32 cannot be loaded.
HRESULT CoInitializeApartment() noexcept;
// CoUninitialize; balances a successful CoInitializeApartment.
void CoUninitializeThread() noexcept;
// CoCreateInstance of an in-process server.
HRESULT CreateInProcInstance(REFCLSID clsid, REFIID iid, void** out) noexcept;

}  // namespace tovi::win

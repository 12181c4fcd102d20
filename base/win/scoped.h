// One owner type per Win32 resource kind. A resource is never closed by hand.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

#include "base/win/com.h"

namespace tovi::win {

// Move-only owner of a value that a Close function releases; Traits decide
// which values mean "none".
template <typename Traits>
class Scoped {
 public:
  using T = typename Traits::Type;
  Scoped() noexcept : v_(Traits::Invalid()) {}
  explicit Scoped(T v) noexcept : v_(v) {}
  Scoped(Scoped&& o) noexcept : v_(o.Take()) {}
  Scoped& operator=(Scoped&& o) noexcept {
    if (this != &o) Reset(o.Take());
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { Reset(); }

  bool IsValid() const noexcept { return Traits::IsValid(v_); }
  explicit operator bool() const noexcept { return IsValid(); }
  T Get() const noexcept { return v_; }
  [[nodiscard]] T Take() noexcept { return std::exchange(v_, Traits::Invalid()); }

  // Closing keeps the thread's last error: callers read it after a failure.
  void Reset(T v = Traits::Invalid()) noexcept {
    if (Traits::IsValid(v_)) {
      DWORD err = GetLastError();
      Traits::Close(v_);
      SetLastError(err);
    }
    v_ = v;
  }

 private:
  T v_;
};

struct HandleTraits {
  using Type = HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static bool IsValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) noexcept { CloseHandle(h); }
};
// Processes, tokens, snapshots, files, events.
using ScopedHandle = Scoped<HandleTraits>;

struct FindTraits {
  using Type = HANDLE;
  static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) noexcept { FindClose(h); }
};
// A FindFirstFile search.
using ScopedFindHandle = Scoped<FindTraits>;

struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() noexcept { return nullptr; }
  static bool IsValid(Type h) noexcept { return h != nullptr; }
  static void Close(Type h) noexcept { FreeLibrary(h); }
};
using ScopedModule = Scoped<ModuleTraits>;

struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() noexcept { return nullptr; }
  static bool IsValid(Type h) noexcept { return h != nullptr; }
  static void Close(Type h) noexcept { RegCloseKey(h); }
};
using ScopedRegKey = Scoped<RegKeyTraits>;

struct GdiObjTraits {
  using Type = HGDIOBJ;
  static Type Invalid() noexcept { return nullptr; }
  static bool IsValid(Type h) noexcept { return h != nullptr; }
  static void Close(Type h) noexcept { DeleteObject(h); }
};
using ScopedGdiObj = Scoped<GdiObjTraits>;

// A COM interface pointer, released once.
template <typename I>
class ScopedComPtr {
 public:
  ScopedComPtr() = default;
  ScopedComPtr(ScopedComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ScopedComPtr& operator=(ScopedComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ScopedComPtr(const ScopedComPtr&) = delete;
  ScopedComPtr& operator=(const ScopedComPtr&) = delete;
  ~ScopedComPtr() { Reset(); }

  I* Get() const noexcept { return p_; }
  I* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // For out-parameters of creation and QueryInterface.
  I** Receive() noexcept {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() noexcept { return reinterpret_cast<void**>(Receive()); }
  void Reset() noexcept {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  I* p_ = nullptr;
};

// COM initialised for the current thread as a single-threaded apartment for
// the owner's lifetime. "Already initialised" counts as success and is
// balanced as well.
class ScopedCoInit {
 public:
  ScopedCoInit() noexcept : hr_(CoInitializeApartment()) {}
  ~ScopedCoInit() {
    if (SUCCEEDED(hr_)) CoUninitializeThread();
  }
  ScopedCoInit(const ScopedCoInit&) = delete;
  ScopedCoInit& operator=(const ScopedCoInit&) = delete;
  bool Succeeded() const noexcept { return SUCCEEDED(hr_); }

 private:
  HRESULT hr_;
};

}  // namespace tovi::win

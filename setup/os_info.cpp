#include "setup/os_info.h"

#include <windows.h>

#include <cwchar>

#include "base/win/scoped.h"
#include "setup/os_info_rules.h"
#include "setup/startup.h"

namespace tovi {

namespace {

// A string value of the key, or empty text when it is missing or no string.
std::wstring ReadStringValue(HKEY key, const wchar_t* name) {
  std::wstring value;
  DWORD bytes = 0;
  LSTATUS status = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  // The value may grow between the size query and the read.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    value.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (status == ERROR_SUCCESS) {
      value.resize(wcsnlen(value.data(), value.size()));
      return value;
    }
  }
  return {};
}

}  // namespace

std::wstring GetOSProductText() {
  // Read-only and in the default view: a 32-bit installer sees the 32-bit
  // view on 64-bit Windows, which holds the same product values.
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &raw) !=
      ERROR_SUCCESS)
    return {};
  win::ScopedRegKey key(raw);
  return JoinOSProductText(ReadStringValue(key.Get(), L"ProductName"), IsWin64(),
                           ReadStringValue(key.Get(), L"ReleaseId"));
}

std::wstring GetOSVersionText() {
  // The numbers are the real ones up to Windows 10 only because the
  // program's manifest declares those systems; without it Windows 8.1 and
  // later report 6.2.
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) return {};
  return JoinOSVersionText(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.dwPlatformId,
                           std::wstring_view(info.szCSDVersion, wcsnlen(info.szCSDVersion, 128)));
}

}  // namespace tovi

#include "updater/win/release_floor.h"

#include <windows.h>

#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"

namespace tovi::updater {
namespace {

constexpr REGSAM kView = KEY_WOW64_32KEY;

std::string ReadText(HKEY key, const std::wstring& name) {
  wchar_t buffer[64] = {};
  DWORD type = 0, size = sizeof buffer - sizeof(wchar_t);
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return WideToUtf8(std::wstring(buffer, size / sizeof(wchar_t)).c_str());
}

}  // namespace

ReleaseFloor ReadRegistryFloor(const std::wstring& package) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFloorKey, 0, KEY_QUERY_VALUE | kView, &raw) != ERROR_SUCCESS) return {};
  win::ScopedRegKey key(raw);
  return FloorFromTexts(ReadText(key.Get(), package + L".version"), ReadText(key.Get(), package + L".published"));
}

bool WriteRegistryFloor(const std::wstring& package, const ReleaseFloor& floor, std::wstring& why) {
  HKEY raw = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFloorKey, 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &raw, nullptr);
  win::ScopedRegKey key(raw);
  const std::pair<std::wstring, std::string> values[] = {
      {package + L".version", floor.version ? VersionText(*floor.version) : std::string()},
      {package + L".published", floor.published ? FormatUtcTime(*floor.published) : std::string()},
  };
  for (const auto& [name, text] : values) {
    if (rc != ERROR_SUCCESS) break;
    if (text.empty()) continue;
    std::wstring wide = Utf8ToWide(text);
    rc = RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  }
  if (rc == ERROR_SUCCESS) return true;
  why = std::wstring(L"HKLM\\") + kFloorKey + L": " + win::SystemErrorMessage(static_cast<DWORD>(rc));
  return false;
}

}  // namespace tovi::updater

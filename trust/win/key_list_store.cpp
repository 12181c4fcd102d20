#include "trust/win/key_list_store.h"

#include <windows.h>

#include <vector>

namespace tovi::trust {

std::wstring ReadKeyListState() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdateKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return {};
  DWORD type = 0, size = 0;
  std::wstring text;
  if (RegQueryValueExW(key, kKeyListValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size <= 4096) {
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, kKeyListValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
        ERROR_SUCCESS)
      text.assign(buffer.data());
  }
  RegCloseKey(key);
  return text;
}

bool WriteKeyListState(const std::wstring& state, std::wstring& why) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdateKeyPath, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, kKeyListValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(state.c_str()),
                        static_cast<DWORD>((state.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS) return true;
  why = L"HKLM\\" + std::wstring(kUpdateKeyPath) + L"\\" + kKeyListValue + L" cannot be written (error " +
        std::to_wstring(rc) + L")";
  return false;
}

}  // namespace tovi::trust

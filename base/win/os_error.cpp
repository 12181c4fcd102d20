#include "base/win/os_error.h"

#include <cwchar>

namespace tovi::win {

std::wstring SystemErrorMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n && buf) {
    text.assign(buf, n);
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return text;
}

namespace {
std::wstring OSErrorText(DWORD code) {
  wchar_t head[64];
  std::swprintf(head, 64, L"System error %lu", static_cast<unsigned long>(code));
  std::wstring text = SystemErrorMessage(code);
  return text.empty() ? std::wstring(head) : std::wstring(head) + L": " + text;
}
}  // namespace

EOSError::EOSError(DWORD code) : Exception(OSErrorText(code)), code_(code) {}

void RaiseLastOSError() { throw EOSError(GetLastError()); }

}  // namespace tovi::win

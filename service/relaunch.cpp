#include "service/relaunch.h"

namespace tovi::service {

std::wstring JoinParams(const std::vector<std::wstring>& params) {
  std::wstring line;
  for (const std::wstring& p : params) {
    bool quote = p.empty();
    for (wchar_t c : p)
      if (c <= L' ') quote = true;
    if (!line.empty()) line += L' ';
    line += quote ? L"\"" + p + L"\"" : p;
  }
  return line;
}

}  // namespace tovi::service

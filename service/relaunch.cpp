#include "service/relaunch.h"

#include "base/text.h"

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

namespace {

bool StartsWith(const std::wstring& p, const wchar_t* prefix) {
  const std::wstring head(prefix);
  return p.size() >= head.size() && SameTextAscii(p.substr(0, head.size()), head);
}

}  // namespace

std::vector<std::wstring> RelaunchParams(const std::vector<std::wstring>& params, std::vector<std::wstring>& dropped) {
  std::vector<std::wstring> kept;
  for (const std::wstring& p : params) {
    const bool forwarded = StartsWith(p, L"/tovi=") || StartsWith(p, L"/bin=") || SameTextAscii(p, L"/silent") ||
                           SameTextAscii(p, L"/S") || SameTextAscii(p, L"/uninstall") || SameTextAscii(p, L"/purge");
    (forwarded ? kept : dropped).push_back(p);
  }
  kept.push_back(kRelaunchedSwitch);
  return kept;
}

}  // namespace tovi::service

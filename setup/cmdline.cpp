#include "setup/cmdline.h"

namespace tovi {

std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> params;
  size_t i = 0;
  while (true) {
    while (i < s.size() && s[i] <= L' ') ++i;
    if (i >= s.size()) break;
    std::wstring param;
    bool quoted = false;
    for (; i < s.size() && (quoted || s[i] > L' '); ++i) {
      if (s[i] == L'"')
        quoted = !quoted;
      else
        param += s[i];
    }
    params.push_back(std::move(param));
  }
  return params;
}

std::wstring CommandLineParamAt(std::wstring_view commandLine, int index) {
  if (index < 1) return {};
  auto params = SplitCommandLine(commandLine);
  return static_cast<size_t>(index) < params.size() ? params[static_cast<size_t>(index)] : std::wstring();
}

}  // namespace tovi

#include "base/win/program_path.h"

#include <windows.h>

#include "base/text.h"

namespace tovi {

std::wstring ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring ProgramDir() { return ExtractFileDirPart(ProgramPath()); }

}  // namespace tovi

#include "setup/admin_switches.h"

#include "base/text.h"

namespace tovi {

namespace {

bool Is(const std::wstring& param, const wchar_t* name) { return SameTextAscii(param, name); }

// "/source=" in any case; the path keeps its own case.
bool SourceSwitch(const std::wstring& param, std::wstring& path) {
  static const std::wstring kPrefix = L"/source=";
  if (param.size() < kPrefix.size() || !SameTextAscii(param.substr(0, kPrefix.size()), kPrefix)) return false;
  path = param.substr(kPrefix.size());
  return true;
}

}  // namespace

AdminSwitches ParseAdminSwitches(const std::vector<std::wstring>& params) {
  AdminSwitches s;
  bool sourceGiven = false;
  for (const std::wstring& p : params) {
    std::wstring path;
    if (Is(p, L"/uninstall")) {
      s.uninstall = true;
    } else if (Is(p, L"/purge")) {
      s.purge = true;
    } else if (SourceSwitch(p, path)) {
      if (sourceGiven) s.error = L"/source= is given twice";
      sourceGiven = true;
      s.source = path;
      if (path.empty()) s.error = L"/source= needs a folder";
    }
  }
  if (!s.error.empty()) return s;
  if (s.purge && !s.uninstall) s.error = L"/purge goes only with /uninstall";
  else if (s.uninstall && sourceGiven) s.error = L"/source= does not go with /uninstall";
  return s;
}

bool SilentRequested(const std::vector<std::wstring>& params) {
  for (const std::wstring& p : params)
    if (Is(p, L"/silent") || Is(p, L"/S")) return true;
  return false;
}

}  // namespace tovi

// The administrators' switches: /uninstall, /purge, /source=PATH. Portable,
// so the rules are tested natively; the program's own switch parser can take
// them over as they are.
#pragma once

#include <string>
#include <vector>

namespace tovi {

struct AdminSwitches {
  bool uninstall = false;
  bool purge = false;       // with /uninstall: the browser's own data goes too
  std::wstring source;      // /source=PATH: a published release in a folder
  std::wstring error;       // non-empty: the command line is refused (exit code Usage)
};

// Reads `params` (the parameters after the program); switches are matched
// ASCII case aside. Switches of other modes (/tovi=, /bin=, /silent) are left
// to their own parser.
AdminSwitches ParseAdminSwitches(const std::vector<std::wstring>& params);

// Whether the run asks no questions: /silent or /S among `params`.
bool SilentRequested(const std::vector<std::wstring>& params);

}  // namespace tovi

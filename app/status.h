// tovisetup.exe /status: what this machine would do now, for an
// administrator: each setting's effective value and where it came from, the
// installed versions, the trusted keys and what the server offers (its
// information files fetched and judged; no package, nothing changed).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/exit_codes.h"

namespace tovi {

// What the report knows of one package's offer, for the parts that judge
// it further.
struct StatusOffer {
  std::wstring package;    // "browser", "runtime"
  std::wstring installed;  // as recorded; empty: not installed
  std::wstring offered;    // the server's version; empty: no answer
  bool newer = false;      // offered is newer than installed
};


// The report's lines: to the log, to /status=PATH, and by hand to the
// console it was started from (or a message box). The exit code: Installed
// when the server answered both checks, else why not.
ExitCode RunStatus();

}  // namespace tovi

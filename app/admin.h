// What administrators meet besides the install itself: the entry in Programs
// and Features with the installer's kept copy that it starts, and /uninstall.
#pragma once

#include <string>
#include <vector>

#include "base/exit_codes.h"

namespace tovi {

// After an installation's commit, under its lock: the running installer is
// copied to c:\tovi\.tovi\tovisetup.exe (the uninstall command's program)
// and the entry is written. Failures are logged, never raised: the
// installation is complete without them, and the next start writes them.
void RecordInstallForAdministrators();

// After the shortcut is made: logs where, and adds the place to
// c:\tovi\.tovi\shortcuts, which the uninstall reads back.
void RecordDesktopShortcut();

// At every start, after an interrupted installation is recovered: the entry
// and the kept copy follow the record, so a kill between a commit and
// their writing leaves nothing that the next start does not mend.
void SyncAdministration();

// /uninstall [/purge]: asks first unless `silent`, ends the browser, removes
// what the record lists as one commit, then the shortcut, the entry and the
// installer's own folders; with `purge` everything left in c:\tovi.
ExitCode RunUninstall(bool purge, bool silent);

// /source=PATH as a full path; empty without it.
std::wstring SourceFolder();

// The run's parameters after the program.
std::vector<std::wstring> CommandLineParams();
// Whether this run asks no questions; the one place that decides it here.
bool RunIsSilent();

}  // namespace tovi

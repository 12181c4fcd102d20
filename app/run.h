// A run of the installer as administrators see it from outside: its log,
// the unattended mode, and the exit code it ends with.
#pragma once

#include <string>

#include "base/exit_codes.h"
#include "setup/switches.h"

namespace tovi {

// Where the log goes when /log= names no file: below the install folder's
// own state, which only administrators can open; used only once this run
// has judged the install folder.
std::wstring DefaultLogPath();

// Opens the run's log (/log=PATH, or else the default place) and writes who
// runs what. A log that cannot be opened leaves the run without one.
void OpenRunLog(const Switches& switches);

// The steps that put the install folder in order before this run uses it:
// the root judged and secured first (SecureInstallRoot), then the log opened
// (so that what the recovery finds is in it), an installation that a kill or
// a power loss interrupted finished or undone, and the Programs and Features
// entry made to match the record. A root that cannot be judged leaves the
// rest undone. Once per
// run: later calls return at once. What cannot be done yet the next
// installation tells.
void PutInstallFolderInOrder();
// True when that judgement stopped because another program held the install
// folder open without sharing (HeldByAnother): the run ends busy.
bool InstallFolderHeld();
// A window that waits for a press puts them off until it is painted: then
// every step that uses the folder first calls FinishPutOffStartup(), which
// runs them if they were put off and are still due, and else does nothing.
void PutOffInstallFolderOrder();
void FinishPutOffStartup();
// A run without administrators' rights never puts the folder in order (the
// service or an elevated copy does): its log goes to the temporary folder.
void LeaveInstallFolderAlone();

// True when the process holds administrators' rights (an elevated token).
bool RunsElevated();

// The installation of a /silent run, without any window, to its end.
ExitCode RunSilent();

// How a run with the window ended, from its last installation: Done is
// Installed; a window closed before that is Cancelled, unless an
// installation ended with another outcome first.
ExitCode WindowRunExitCode();

// Writes the run's last line, with the outcome and its exit code, and closes
// the log. Returns the process's exit value.
int EndRun(ExitCode code);

}  // namespace tovi

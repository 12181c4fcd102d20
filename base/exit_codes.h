// What a run of the installer ends with, for the scripts and distribution
// tools that start it: one number per outcome, the same in every mode.
// docs/deployment.md holds the table administrators read; keep them in step.
#pragma once

namespace tovi {

enum class ExitCode : int {
  Installed = 0,          // installed, upgraded or uninstalled as asked
  NothingToDo = 1,        // already the published release; nothing changed
  Usage = 2,              // an unknown switch or a malformed argument
  ServerUnreachable = 3,  // no connection to the distribution server
  InfoRefused = 4,        // information file missing, unreadable or refused
  PackageRefused = 5,     // a package failed its size or SHA-256 check
  WriteFailed = 6,        // not enough space, or a write or move failed
  ProgramRunning = 7,     // a running program could not be ended
  Cancelled = 8,          // cancelled by the user
  NotElevated = 9,        // needs administrators' rights and has not got them
  ReleaseStale = 10,      // the release expired, or is older than one already accepted
  NeedsPerson = 11,       // unattended, and a question needed a person (a login, a lost file)
  InternalError = 12,     // anything else; the log says what
};

inline int ExitValue(ExitCode code) { return static_cast<int>(code); }

}  // namespace tovi

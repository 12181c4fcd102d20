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
  // Another installation or uninstall holds the install folder: nothing was
  // changed, and the same command succeeds later. Apart from WriteFailed so
  // that a distribution tool can be told to retry this code alone.
  InstallBusy = 13,
  // With root keys: the freshness file the publishing host re-signs daily is
  // stale or does not name the information file served, so the server may be
  // holding desktops on an old release. Apart from ReleaseStale (one file
  // expired or replayed): here the server as a whole is not current.
  ReleasesNotFresh = 14,
  // The policy pins this machine to a version prefix (TargetVersionPrefix)
  // that no release the server offers matches: nothing was installed. Apart
  // from NothingToDo so that a pin left behind never freezes a machine
  // silently.
  PinMatchesNothing = 15,
  // Not elevated, no update service, and the consent prompt for elevation
  // was declined: nothing was changed.
  ElevationDeclined = 16,
  // The update service serves another request: nothing was changed, retry later.
  ServiceBusy = 17,
};

inline int ExitValue(ExitCode code) { return static_cast<int>(code); }

// The outcome in the log's words: English, for an administrator's search.
inline const wchar_t* ExitCodeName(ExitCode code) {
  switch (code) {
    case ExitCode::Installed: return L"installed";
    case ExitCode::NothingToDo: return L"nothing to do";
    case ExitCode::Usage: return L"usage";
    case ExitCode::ServerUnreachable: return L"server unreachable";
    case ExitCode::InfoRefused: return L"information file missing or refused";
    case ExitCode::PackageRefused: return L"package failed its check";
    case ExitCode::WriteFailed: return L"not enough space or a write failed";
    case ExitCode::ProgramRunning: return L"a running program could not be ended";
    case ExitCode::Cancelled: return L"cancelled by the user";
    case ExitCode::NotElevated: return L"not elevated";
    case ExitCode::ReleaseStale: return L"release stale";
    case ExitCode::NeedsPerson: return L"a question needed a person";
    case ExitCode::InternalError: return L"internal error";
    case ExitCode::InstallBusy: return L"another installation is running, try again later";
    case ExitCode::ReleasesNotFresh: return L"the server's releases are stale";
    case ExitCode::PinMatchesNothing: return L"the policy's version pin matches no release";
    case ExitCode::ElevationDeclined: return L"elevation declined";
    case ExitCode::ServiceBusy: return L"the update service is busy, try again later";
  }
  return L"unknown";
}

}  // namespace tovi

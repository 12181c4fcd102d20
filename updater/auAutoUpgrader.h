// The update agent: fetches a signed information file from the distribution
// server over HTTPS, compares the server's version with its own, downloads
// and verifies the listed packages on a worker thread of its own and signals
// the end of the upgrade. Everything the program sees of it (the answer, the
// download window, the end) arrives on the UI thread through its message
// queue, and only while that thread processes messages.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "ui/component.h"
#include "updater/platform.h"
#include "updater/release_rules.h"
#include "updater/upgrade_view.h"

namespace tovi {

namespace updater {
class Platform;
struct DeltaSource;
}

enum TauVersionControl { byNumber, byDate };

// ShowMessages flags.
enum TauShowMessage : unsigned {
  mAskUpgrade = 1u << 0,
  mConnLost = 1u << 1,
  mLostFile = 1u << 2,
  mPasswordRequest = 1u << 3,
};
using TauShowMessages = unsigned;
constexpr TauShowMessages kAllShowMessages = mAskUpgrade | mConnLost | mLostFile | mPasswordRequest;

// atPreconfig: the system's proxy settings; atDirect: no proxy.
enum TauProxyAccess { atPreconfig, atDirect };
struct TauProxy {
  TauProxyAccess AccessType = atPreconfig;
  // With atDirect: when no direct connection to the server can be made at
  // all, the check and its download go through the system's proxy instead.
  bool SystemProxyWhenNoDirect = false;
  // Not BuiltIn: the machine's policy, which replaces both rules above.
  updater::ProxyRoute Route;
};

enum TauThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// How the information file says a release is to be applied.
enum TauUpgradeMethod { umDownloadOnly, umUseExternalSetup, umSelfUpgrade };

// How the last check or upgrade ended; told to OnFinished and kept in
// LastOutcome(). OnEndUpgrade is raised only for Upgraded.
enum class TauOutcome {
  None,             // nothing has ended yet
  Upgraded,         // every package is in or was skipped (PackageResults says which), OnEndUpgrade raised
  CheckedOnly,      // CheckVersionOnly: the server's version is known, nothing downloaded
  NotNewer,         // the server has nothing newer
  Unreachable,      // the server could not be reached (or its certificate was refused)
  InfoFileMissing,  // the information file is not there (404, 410)
  InfoFileRefused,  // malformed, unsigned, badly signed, naming a foreign or plain-HTTP address, for another
                    // package, expired or older than accepted: LastInfoRefusal() says which
  Abandoned,        // Abort, Cancel in the download window, No to a lost file, Cancel at the login
  Failed,           // a package could not be had and the user was not asked (or a server error)
};

// Why the last information file was refused (updater/release_rules.h).
using TauInfoRefusal = updater::InfoRefusal;
// The run's exit code for a refused information file: a stale release has
// its own.
inline ExitCode ExitCodeOfInfoRefusal(TauInfoRefusal kind) {
  if (updater::IsNotFresh(kind)) return ExitCode::ReleasesNotFresh;
  return updater::IsStale(kind) ? ExitCode::ReleaseStale : ExitCode::InfoRefused;
}

// Why the last check or upgrade did not get the release: finer than
// TauOutcome, for the program's exit code. None when it got it, or when the
// server has nothing newer.
enum class TauFailure {
  None,
  Unreachable,     // no connection, a certificate refused, or the connection lost beyond the resumes
  InfoMissing,     // the information file is not there
  InfoRefused,     // the information file malformed, badly signed or naming a foreign address
  ReleaseStale,    // the release expired, or is older than one already accepted
  ServerError,     // the server answered with an error
  LoginNeeded,     // the server or a proxy asked for a login that was not given
  PackageMissing,  // a package is not on the server
  PackageRefused,  // a package's size or SHA-256 is not as signed, or its address is refused
  WriteFailed,     // a package could not be written or kept
  Declined,        // the person abandoned it: Cancel, No, Abort
  ReleasesNotFresh,  // with root keys: the freshness file is stale or does not name the file served
};

// What became of one package of the last download.
enum class TauPackageState {
  Verified,  // downloaded in this run, size and SHA-256 as signed, now under Path
  Skipped,   // could not be had and the person chose to go on without it
  Failed,    // not had: an error, an abandoned upgrade, or never reached
};

// A file of a package that is installed intact already (the content the
// package's signed index gives it): left out of the file under Path, for the
// installation to keep in place. Path is below the package's folder.
struct TauKeptFile {
  std::string Path;
  std::uint64_t Size = 0;
  std::array<std::uint8_t, 32> Sha256{};
};

struct TauPackageResult {
  std::wstring Name;  // the file name the information file gives it
  // The verified file under its own name; empty unless Verified. Nothing is
  // left under the name of a package that is not Verified.
  std::wstring Path;
  // As signed; for a package fetched by its changed entries (each checked
  // against its signed hash), the file of those entries that Path names.
  std::uint64_t Size = 0;
  std::array<std::uint8_t, 32> Sha256{};
  // Of a package fetched by its changed entries: the rest, kept in place.
  std::vector<TauKeptFile> Kept = {};
  TauPackageState State = TauPackageState::Failed;
  std::wstring Detail;  // why it is not Verified, for a person
};

class TauAutoUpgrader;
using TauNotifyEvent = std::function<void(ui::Object* Sender)>;
using TauFinishedEvent = std::function<void(TauAutoUpgrader* Sender, TauOutcome Outcome, const std::wstring& Detail)>;

// Makes the windows an agent shows; the UI layer installs one at start-up.
// Null (the default) means a view that shows nothing and answers every
// question with "abandon".
using TauViewFactory = std::unique_ptr<updater::UpgradeView> (*)(TauAutoUpgrader& agent);
extern TauViewFactory DefaultUpgradeViewFactory;

class TauAutoUpgrader : public ui::Component {
 public:
  // On the UI thread that is to receive its events (it owns a message-only
  // window there). The system's WinINet, CNG and files (Windows build).
  explicit TauAutoUpgrader(ui::Component* AOwner);
  // With other system parts: the native tests' fakes, or a program without
  // windows (updater::SystemPlatform with a FunctionQueue).
  TauAutoUpgrader(ui::Component* AOwner, std::shared_ptr<updater::Platform> platform);
  // Stops a transfer under way and waits for the worker: nothing is raised
  // afterwards, and no package is left under its name.
  ~TauAutoUpgrader() override;

  // Settings (as designed; read when they are used).
  std::wstring ApplicationTitle;
  std::wstring InfoFileURL;  // path on the distribution server, e.g. /app/tovi/tovi.inf
  // With root keys: the folder on the same server whose key list and
  // freshness file cover InfoFileURL, at or above its folder (e.g. /app/tovi/
  // for /app/tovi/1.0.4/tovi.inf); empty: InfoFileURL's own folder.
  std::wstring ProductFolder;
  std::wstring HTTPPrefix = L"https://";
  // The distribution server, host[:port]; starts as the build setting.
  std::wstring ServerHost;
  // The distribution server's ECDSA P-256 public key X||Y as 128 hex digits,
  // which every information file's signature must match; starts as the build
  // setting. Empty: every information file is refused.
  std::wstring DistPublicKey;
  // The next key (rotation), the same way; empty: none. Starts as the build
  // setting. An information file names the one it is signed with.
  std::wstring DistPublicKeyNext;
  // The root keys (128 hex digits each) that sign the key list published
  // beside the information file; start as the build settings. Set, the two
  // keys above are not used: only release keys the list names sign (trust/).
  // Empty: no key list, as before.
  std::wstring RootPublicKey;
  std::wstring RootPublicKeyNext;
  // What this machine kept of the key lists it accepted
  // (trust::FormatKeyListState): an older list is a replay, a retired root
  // signs nothing. Empty: none accepted yet.
  std::wstring KeyListState;
  // "PRODUCT PACKAGE" the information file must be signed for, e.g.
  // "tovi browser"; empty: as the name of InfoFileURL gives it
  // (updater::PackageForInfoFile).
  std::wstring ReleaseFor;
  // The publication time (UTC, 2026-12-17T14:05:00Z) of the newest release
  // of this package already accepted; an older one is refused as a replay.
  // Empty: none accepted yet.
  std::wstring AcceptedPublished;
  // The highest version of this package already accepted: a lower one is
  // refused unless its file carries a signed downgrade from it or above.
  // Empty: none accepted yet (a first install).
  std::wstring AcceptedVersion;
  // Only byNumber is compared (the information file carries no date): with
  // byDate every check ends refused.
  TauVersionControl VersionControl = byNumber;
  std::wstring VersionDate;  // "yyyy-mm-dd hh:mm:ss"; not used with byNumber
  bool VersionDateAutoSet = true;
  // Kept as designed; a newer version is always downloaded (after the
  // mAskUpgrade question when that is shown).
  bool ForceUpgrade = true;
  bool AutoCheck = false;
  TauShowMessages ShowMessages = kAllShowMessages;
  TauProxy Proxy;
  TauThreadPriority ThreadPriority = tpNormal;
  // Where download-only packages go; empty: the running program's folder.
  std::wstring DownloadDir;
  // A folder holding the release as the server publishes it: the
  // information file and the packages are read from there by their file
  // names, and checked exactly as the server's. Empty: the server.
  std::wstring SourceFolder;
  // With SourceFolder: a folder that cannot be read, or lacks the
  // information file, sends the check (and its download) to the server.
  bool SourceFolderThenServer = false;

  // The installed tree a package (by its file name) may be upgraded
  // against: fetched then are only the entries that changed, when the
  // package has an entry index. Null, or a source without a trusted record:
  // the whole package. Called on the UI thread as the package starts.
  std::function<std::shared_ptr<const updater::DeltaSource>(const std::wstring& packageName)> DeltaSourceFor;

  // Asked once a newer release's information file is judged, before
  // anything is downloaded: a non-empty answer holds this machine back from
  // the release (a staged rollout, a pin); the check then ends NotNewer with
  // the answer as its detail. Null or empty: the release is taken.
  std::function<std::wstring(const updater::InfoFile& release)> HoldBack;

  std::wstring VersionNumber;
  // Read when the server's answer is processed, not when the check starts.
  bool CheckVersionOnly = false;

  // Returns at once. Starts nothing while a transfer of this agent runs.
  void CheckUpdate();
  // After a check that ended CheckedOnly: downloads the release that check
  // judged, without fetching its information file again, so that what is
  // installed is what was judged. False (nothing started) otherwise.
  bool DownloadChecked();
  // Abandons the check or upgrade under way: the transfer stops within a
  // moment, no package is left under its name, OnEndUpgrade is not raised.
  void Abort();

  // From CheckUpdate until the answer is processed; with Busy it covers the
  // whole upgrade without a gap.
  bool InUpgrade() const noexcept { return inUpgrade_; }
  void SetInUpgrade(bool value) noexcept { inUpgrade_ = value; }
  bool HasUpgraded() const noexcept { return hasUpgraded_; }
  void SetHasUpgraded(bool value) noexcept { hasUpgraded_ = value; }
  // True while the information file is fetched, and through the whole
  // download until its end has been signalled (its questions included).
  bool Busy() const noexcept;

  // The server's version, once an answer has been processed.
  const std::wstring& RemoteVersionNumber() const noexcept { return remoteVersion_; }
  // The lowest runtime version the accepted file names (its runtime line);
  // empty when it names none.
  const std::wstring& RemoteRuntimeMinimum() const noexcept { return remoteRuntimeMinimum_; }
  // Its publication and expiry times (UTC, as written), once accepted.
  const std::wstring& RemotePublished() const noexcept { return remotePublished_; }
  const std::wstring& RemoteExpires() const noexcept { return remoteExpires_; }
  // None unless the last check ended InfoFileRefused.
  TauInfoRefusal LastInfoRefusal() const noexcept { return lastInfoRefusal_; }
  // With root keys: the key list state to keep (KeyListState next time)
  // once the last check accepted a key list, even when it then refused the
  // information file; empty otherwise.
  const std::wstring& AcceptedKeyListState() const noexcept { return acceptedKeyListState_; }
  // The keys the last check trusted, each with its id; empty before one.
  const std::vector<updater::TrustedKey>& TrustedKeys() const;
  TauOutcome LastOutcome() const noexcept { return lastOutcome_; }
  TauFailure LastFailure() const noexcept { return lastFailure_; }
  // A text for a person: what failed and why (empty after success).
  const std::wstring& LastError() const noexcept { return lastError_; }
  // The release notes of the last information file processed.
  const std::wstring& ReleaseNotes() const noexcept { return releaseNotes_; }
  // One per package of the last download, in the information file's order;
  // complete from OnEndUpgrade (and OnFinished) on, empty until a download
  // starts. Only a Verified package may be opened, and only at its Path.
  const std::vector<TauPackageResult>& PackageResults() const noexcept { return packageResults_; }

  // Raised on the UI thread once every package is in and the download
  // window has closed.
  TauNotifyEvent OnEndUpgrade;
  // Raised on the UI thread whenever a check or upgrade ends, however it
  // ends (after OnEndUpgrade has returned, when that is raised).
  TauFinishedEvent OnFinished;

  // The windows of this agent; replaces the default view. Tests set a
  // recording view.
  void SetView(std::unique_ptr<updater::UpgradeView> view);
  updater::UpgradeView* View() const noexcept { return view_.get(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<updater::UpgradeView> view_;
  bool inUpgrade_ = false;
  bool hasUpgraded_ = false;
  std::wstring remoteVersion_;
  std::wstring remotePublished_, remoteExpires_;
  std::wstring acceptedKeyListState_;
  std::wstring remoteRuntimeMinimum_;
  TauInfoRefusal lastInfoRefusal_ = TauInfoRefusal::None;
  TauOutcome lastOutcome_ = TauOutcome::None;
  TauFailure lastFailure_ = TauFailure::None;
  std::wstring lastError_;
  std::wstring releaseNotes_;
  std::vector<TauPackageResult> packageResults_;
};

}  // namespace tovi

// The transfers the agent's worker runs: the information file and one
// package, with the decisions about redirects, resumes, restarts and
// verification. Blocking; run on the worker thread. Portable: no Windows
// headers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "trust/key_list.h"
#include "updater/infofile.h"
#include "updater/platform.h"
#include "updater/release_rules.h"

namespace tovi::updater {

// How long the transfers wait, and for what. Tests shorten them.
struct TransferTiming {
  // 429 and 5xx answers: tried again this many times, after Retry-After when
  // the server gives one (up to maxRetryAfter) or else after busyBackoff,
  // doubled each time.
  int busyRetries = 3;
  std::chrono::milliseconds busyBackoff{1000};
  std::chrono::seconds maxRetryAfter{120};
  // The information file arrives within this, or its connection is dropped
  // and it is asked for once more.
  std::chrono::milliseconds infoDeadline{60000};
  // A connection that brings fewer bytes than this within a window is
  // dropped (updater/stall_watchdog.h): a package's transfer resumes, an
  // entry index or a delta's ranges give way to the whole package.
  std::chrono::milliseconds stallWindow{30000};
  std::int64_t stallMinBytes = 32 * 1024;
  // A package (or the entry index and ranges of a delta) must come within
  // deadlineAllowance plus its size at minAverageRate bytes a second: 190 MB
  // within about 55 minutes. Past it the fetch ends as a lost connection
  // (exit 3 unattended; a person may start it again).
  std::int64_t minAverageRate = 64 * 1024;
  std::chrono::milliseconds deadlineAllowance{300000};
};
TransferTiming& Timing();

// Shared by the UI thread (which may cancel) and the worker.
class JobControl {
 public:
  void Cancel();
  bool Cancelled() const noexcept { return cancelled_.load(); }
  // Waits, returning early (false) when cancelled.
  bool Sleep(std::chrono::milliseconds time);
  // The connection that Cancel() interrupts; null when none.
  void Attach(Connection* connection);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  Connection* connection_ = nullptr;
};

// Whether a broken transfer is tried again, and after what pause. A few
// attempts without progress, with a short growing back-off; progress earns
// new attempts up to a cap, so a server that gives a trickle per connection
// cannot keep the agent forever.
class ResumePolicy {
 public:
  static constexpr int kFailuresWithoutProgress = 4;  // the first try and three resumes
  static constexpr int kMaxAttempts = 24;

  // After a failed attempt; madeProgress: bytes were written since the last.
  bool Retry(bool madeProgress, std::chrono::milliseconds& wait);

 private:
  int sinceProgress_ = 0;
  int attempts_ = 0;
};

enum class RedirectVerdict { Follow, Refused, TooMany };

// Judges the redirect a response asks for (3xx with Location) and moves `url`
// on. Refused: not https, another server, or no usable Location.
RedirectVerdict JudgeRedirect(HttpsUrl& url, const HttpResponse& response, int& hops, std::wstring& detail);

// The logins a transfer answers with: the server's (401) and the proxy's
// (407); null where none is given.
struct Logins {
  const Credentials* server = nullptr;
  const Credentials* proxy = nullptr;
};

struct InfoFetch {
  enum Kind { Ok, Unreachable, Missing, Refused, ServerError, NeedLogin, NeedProxyLogin, Cancelled } kind = Ok;
  InfoFile file;
  std::string bytes;  // as received, for messages
  std::wstring detail;
  std::wstring realm;
  std::wstring proxy;  // of NeedProxyLogin
  InfoRefusal refusal = InfoRefusal::None;  // of Refused
};

// A small file the check fetches whole: its name for messages and its cap.
struct SmallFile {
  std::wstring name;
  std::size_t maxSize = 0;
};
// Under the information file's deadline and the stall watchdog, asked for
// once more when either fires; Ok with `bytes`, anything else as for the
// information file.
InfoFetch FetchSmallFile(Platform& platform, JobControl& control, const HttpsUrl& url, bool direct,
                         const Logins& logins, const SmallFile& what);

// The file's `key:` id picks one of `keys` (format 2); a format 1 file names
// none and is checked against the first.
InfoFetch FetchInfoFile(Platform& platform, JobControl& control, const HttpsUrl& url, bool direct,
                        const Logins& logins, const std::vector<TrustedKey>& keys);

// A build with root keys (trust/): what it trusts, and what this machine
// kept of the key lists it accepted.
struct RootTrust {
  std::vector<trust::Key> roots;  // current first
  trust::KeyListState state;
};

// With root keys: first the key list in the product's folder (signed by
// a root, newer than or the same as the one accepted), then the freshness
// file (signed by the list's freshness key, unexpired, naming that list),
// then the information file itself, which must be signed by a listed,
// unexpired, unrevoked release key and named with its hash by the freshness
// file. A missing key list is refused: a build with root keys trusts nothing
// else. `accepted` is what to keep once the key list is accepted, whether or
// not the information file is taken.
// `productFolder` is the path of the folder the key list and freshness file
// are served from (e.g. /app/tovi/), the information file at or below it;
// empty: the information file's own folder. The freshness file must name the
// information file by its path relative to that folder.
InfoFetch FetchTrustedInfoFile(Platform& platform, JobControl& control, const HttpsUrl& url, bool direct,
                               const Logins& logins, const RootTrust& trust, trust::KeyListState& accepted,
                               const std::string& productFolder = {});

struct PackageFetch {
  enum Kind {
    Ok,              // verified, waiting for Commit under its name
    ConnectionLost,  // unreachable, or broken beyond the resumes
    LostFile,        // not there, refused, wrong size or hash, cannot be written
    NeedLogin,
    NeedProxyLogin,
    Cancelled,
  } kind = Ok;
  // Of LostFile: which of its causes.
  enum Cause { ServerAnswer, NotThere, NotAsSigned, CannotWrite } cause = ServerAnswer;
  std::unique_ptr<PackageFile> file;
  std::wstring detail;
  std::wstring realm;
  std::wstring proxy;  // of NeedProxyLogin
};

// Bytes of the package written so far (a restart goes back to 0).
using ByteProgress = std::function<void(std::int64_t done)>;

// Streams the package into a temporary file beside its target while a second
// thread hashes and writes it; a broken transfer resumes with Range from the
// bytes written (If-Range: only from the same file), and a server that
// ignores Range gets a fresh download. A resumed download whose hash differs
// is fetched once more from its start before it counts as lost.
PackageFetch FetchPackage(Platform& platform, JobControl& control, const PackageEntry& package,
                          const std::wstring& folder, bool direct, const Logins& logins,
                          const ByteProgress& progress);

}  // namespace tovi::updater

#include "updater/transfer.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/run_log.h"
#include "base/text.h"
#include "trust/freshness.h"
#include "updater/stall_watchdog.h"

namespace tovi::updater {

TransferTiming& Timing() {
  static TransferTiming timing;
  return timing;
}

void JobControl::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (connection_) connection_->Cancel();
  wake_.notify_all();
}

bool JobControl::Sleep(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, time, [this] { return cancelled_.load(); });
}

void JobControl::Attach(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = connection;
  if (connection_ && cancelled_) connection_->Cancel();
}

bool ResumePolicy::Retry(bool madeProgress, std::chrono::milliseconds& wait) {
  sinceProgress_ = madeProgress ? 1 : sinceProgress_ + 1;
  if (++attempts_ >= kMaxAttempts || sinceProgress_ >= kFailuresWithoutProgress) return false;
  wait = std::chrono::milliseconds(250 << (sinceProgress_ - 1));
  return true;
}

RedirectVerdict JudgeRedirect(HttpsUrl& url, const HttpResponse& response, int& hops, std::wstring& detail) {
  if (++hops > 5) {
    detail = L"too many redirects";
    return RedirectVerdict::TooMany;
  }
  std::string why;
  auto next = ResolveRedirect(url, response.location, &why);
  if (!next) {
    detail = L"redirect to \"" + Utf8ToWide(response.location) + L"\" refused: " + Utf8ToWide(why);
    return RedirectVerdict::Refused;
  }
  url = std::move(*next);
  return RedirectVerdict::Follow;
}

namespace {

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::wstring StatusText(int status) { return L"the server answered " + std::to_wstring(status); }

// A server that is busy or failing for a moment.
bool IsBusy(int status) { return status == 429 || (status >= 500 && status <= 599); }

// After the busy answer number `count` (from 1): false gives up.
bool BusyWait(const HttpResponse& response, int count, std::chrono::milliseconds& wait) {
  const TransferTiming& t = Timing();
  if (count > t.busyRetries) return false;
  if (response.retryAfter >= 0) {
    if (response.retryAfter > t.maxRetryAfter.count()) return false;
    wait = std::chrono::seconds(response.retryAfter);
  } else {
    wait = t.busyBackoff * (1 << (count - 1));
  }
  return true;
}

// What identifies the file an answer came from, for If-Range: a strong ETag,
// or else its date.
std::string ValidatorOf(const HttpResponse& response) {
  if (!response.etag.empty() && response.etag.rfind("W/", 0) != 0) return response.etag;
  return response.lastModified;
}

// Connection attached to the job for as long as it lives, so Cancel reaches it.
class AttachedConnection {
 public:
  AttachedConnection(Platform& platform, JobControl& control, bool direct)
      : platform_(platform), control_(control), direct_(direct), connection_(platform.NewConnection(direct)) {
    control_.Attach(connection_.get());
  }
  ~AttachedConnection() { control_.Attach(nullptr); }
  Connection* operator->() const { return connection_.get(); }
  Connection* get() const { return connection_.get(); }
  // A fresh one, after this one was cancelled by a watchdog.
  void Renew() {
    control_.Attach(nullptr);
    connection_ = platform_.NewConnection(direct_);
    control_.Attach(connection_.get());
  }

 private:
  Platform& platform_;
  JobControl& control_;
  bool direct_;
  std::unique_ptr<Connection> connection_;
};

enum class OpenResult { Answered, Failed, RedirectRefused };

// Opens `url`, following the redirects that stay on https and on the server.
OpenResult OpenJudged(AttachedConnection& connection, HttpsUrl url, std::int64_t from, const std::string& ifRange,
                      const Logins& logins, HttpResponse& response, NetStatus& status, std::wstring& detail) {
  int hops = 0;
  while (true) {
    response = HttpResponse{};
    status = connection->Open(url, from, ifRange, logins.server, logins.proxy, response, detail);
    if (status != NetStatus::Ok) return OpenResult::Failed;
    if (!IsRedirect(response.status)) return OpenResult::Answered;
    if (JudgeRedirect(url, response, hops, detail) != RedirectVerdict::Follow) return OpenResult::RedirectRefused;
  }
}

// The second stage of a download: hashes and writes what the network thread
// has read, so the two overlap. A few fixed buffers pass between them.
class HashWriter {
 public:
  static constexpr std::size_t kBuffers = 4;
  static constexpr std::size_t kBufferSize = 64 * 1024;

  HashWriter(Platform& platform, PackageFile& file, std::unique_ptr<Sha256> hasher)
      : platform_(platform), file_(file), hasher_(std::move(hasher)), storage_(kBuffers * kBufferSize) {
    for (std::size_t i = 0; i < kBuffers; ++i) free_.push_back(storage_.data() + i * kBufferSize);
    thread_ = std::thread([this] { Run(); });
  }
  ~HashWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  char* Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void Give(char* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(buffer);
  }
  void Submit(char* buffer, std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back({buffer, size});
    }
    changed_.notify_all();
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // Waits until everything submitted is written; false after a write error.
  bool Drain(std::wstring& detail) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return full_.empty() && !working_; });
    if (failed_) detail = failure_;
    return !failed_;
  }
  // Only when drained.
  std::int64_t Written() const noexcept { return written_; }
  bool Restart(std::wstring& detail) {
    if (!file_.Restart(detail)) return false;
    hasher_ = platform_.NewSha256();
    written_ = 0;
    if (!hasher_) {
      detail = L"SHA-256 is not available on this system";
      return false;
    }
    return true;
  }
  std::optional<Sha256Digest> Final() { return hasher_->Final(); }
  // Polled between chunks and while idle; null stops it. Returns once the
  // last poll of the one before has.
  void Watch(Watchdog* watchdog) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watchdog_ = watchdog;
    }
    changed_.notify_all();
  }

 private:
  struct Chunk {
    char* data;
    std::size_t size;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      auto ready = [this] { return stop_ || !full_.empty(); };
      if (watchdog_) {
        changed_.wait_for(lock, watchdog_->PollInterval(), ready);
        if (watchdog_) watchdog_->Poll();
      } else {
        changed_.wait(lock, [&] { return ready() || watchdog_ != nullptr; });
      }
      if (!ready()) continue;
      if (full_.empty()) return;
      Chunk chunk = full_.front();
      full_.pop_front();
      working_ = true;
      bool failed = failed_;
      lock.unlock();
      std::wstring why;
      bool ok = failed || file_.Write(chunk.data, chunk.size, why);
      if (ok && !failed) hasher_->Update(chunk.data, chunk.size);
      lock.lock();
      if (!ok) {
        failed_ = true;
        failure_ = why;
      } else if (!failed) {
        written_ += static_cast<std::int64_t>(chunk.size);
      }
      working_ = false;
      free_.push_back(chunk.data);
      changed_.notify_all();
    }
  }

  Platform& platform_;
  PackageFile& file_;
  std::unique_ptr<Sha256> hasher_;
  std::vector<char> storage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char*> free_;
  std::deque<Chunk> full_;
  bool working_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::wstring failure_;
  std::int64_t written_ = 0;
  Watchdog* watchdog_ = nullptr;
  std::thread thread_;
};

PackageFetch Lost(PackageFetch::Kind kind, std::wstring detail) {
  PackageFetch r;
  r.kind = kind;
  r.detail = std::move(detail);
  return r;
}

std::wstring ForLog(const HttpsUrl& url) { return UrlForLog(Utf8ToWide(url.Text())); }

PackageFetch LostFile(PackageFetch::Cause cause, std::wstring detail) {
  PackageFetch r = Lost(PackageFetch::LostFile, std::move(detail));
  r.cause = cause;
  return r;
}

}  // namespace

namespace {

// One try at a small file (the information file, the key list, the
// freshness file), within the deadline; `late` when that passed.
InfoFetch FetchSmallOnce(JobControl& control, AttachedConnection& connection, const HttpsUrl& url,
                         const Logins& logins, const SmallFile& what, bool& late) {
  InfoFetch r;
  Watchdog watchdog(connection.get(), Timing().infoDeadline, true);
  auto fail = [&](InfoFetch::Kind kind, std::wstring detail) {
    late = kind == InfoFetch::Cancelled && watchdog.Fired() && !control.Cancelled();
    r.kind = late ? InfoFetch::Unreachable : kind;
    r.detail = !late ? std::move(detail)
               : watchdog.Late() ? L"it did not arrive within " + std::to_wstring(Timing().infoDeadline.count() / 1000) +
                                       L" seconds"
                                 : StallText();
    return std::move(r);
  };
  const std::wstring tooLarge =
      L"the " + what.name + L" is larger than " + std::to_wstring(what.maxSize / 1024) + L" KiB";
  HttpResponse response;
  NetStatus status = NetStatus::Ok;
  std::wstring detail;
  for (int busy = 1;; ++busy) {
    switch (OpenJudged(connection, url, 0, {}, logins, response, status, detail)) {
      case OpenResult::Answered: break;
      case OpenResult::RedirectRefused: return fail(InfoFetch::Refused, detail);
      case OpenResult::Failed:
        return fail(status == NetStatus::Cancelled ? InfoFetch::Cancelled : InfoFetch::Unreachable, detail);
    }
    LogLine(L"GET " + ForLog(url) + L": HTTP " + std::to_wstring(response.status));
    std::chrono::milliseconds wait{0};
    if (!IsBusy(response.status) || !BusyWait(response, busy, wait)) break;
    if (!control.Sleep(wait)) return fail(InfoFetch::Cancelled, L"abandoned");
  }
  if (response.status == 401 || response.status == 407) {
    r.realm = response.realm;
    r.proxy = response.proxy;
    return fail(response.status == 401 ? InfoFetch::NeedLogin : InfoFetch::NeedProxyLogin,
                response.status == 401 ? StatusText(401) : L"the proxy asks for a login");
  }
  if (response.status == 404 || response.status == 410) return fail(InfoFetch::Missing, StatusText(response.status));
  if (response.status != 200) return fail(InfoFetch::ServerError, StatusText(response.status));
  if (response.contentLength > static_cast<std::int64_t>(what.maxSize)) return fail(InfoFetch::Refused, tooLarge);

  char buffer[16 * 1024];
  while (true) {
    std::size_t got = 0;
    status = connection->Read(buffer, sizeof buffer, got, detail);
    if (status == NetStatus::Cancelled) return fail(InfoFetch::Cancelled, detail);
    if (status != NetStatus::Ok) return fail(InfoFetch::Unreachable, L"the connection broke: " + detail);
    if (got == 0) break;
    r.bytes.append(buffer, got);
    if (r.bytes.size() > what.maxSize) return fail(InfoFetch::Refused, tooLarge);
  }
  if (response.contentLength >= 0 && static_cast<std::int64_t>(r.bytes.size()) != response.contentLength) {
    return fail(InfoFetch::Unreachable, L"the connection broke after " + std::to_wstring(r.bytes.size()) + L" of " +
                                            std::to_wstring(response.contentLength) + L" bytes");
  }
  return r;
}

InfoFetch Refused(InfoFetch r, InfoRefusal kind, const std::wstring& what, std::wstring why) {
  r.kind = InfoFetch::Refused;
  r.refusal = kind;
  r.detail = L"the " + what + L" is refused: " + why;
  return r;
}

// The file's `key:` id picks one of `keys` (format 2; format 1: the first).
InfoFetch VerifyInfoFile(Platform& platform, InfoFetch r, const HttpsUrl& url, const std::vector<TrustedKey>& keys) {
  const std::wstring what = L"information file";
  InfoFileResult parsed = ParseInfoFile(r.bytes, url);
  if (!parsed.file) return Refused(std::move(r), InfoRefusal::Malformed, what, Utf8ToWide(parsed.error));
  // Before any signature check: a key this build does not know is named.
  const TrustedKey* trusted = keys.empty() ? nullptr : &keys.front();
  if (parsed.file->format >= 2) trusted = FindKey(keys, parsed.file->keyId);
  if (!trusted) {
    return Refused(std::move(r), InfoRefusal::UnknownKey, what,
                   L"it is signed with key " +
                       Utf8ToWide(EncodeHex(parsed.file->keyId.data(), parsed.file->keyId.size())) +
                       L", which this program does not trust");
  }
  std::string_view signedPart(r.bytes.data(), parsed.file->signedLength);
  if (!platform.VerifyP256(signedPart, parsed.file->signature, trusted->key)) {
    return Refused(std::move(r), InfoRefusal::BadSignature, what, L"its signature does not match the server's key");
  }
  r.file = std::move(*parsed.file);
  return r;
}

}  // namespace

InfoFetch FetchSmallFile(Platform& platform, JobControl& control, const HttpsUrl& url, bool direct,
                         const Logins& logins, const SmallFile& what) {
  for (int attempt = 1;; ++attempt) {
    AttachedConnection connection(platform, control, direct);
    bool late = false;
    InfoFetch r = FetchSmallOnce(control, connection, url, logins, what, late);
    if (!late) return r;
    if (attempt == 2) {
      r.detail = L"the " + what.name + L" was asked for twice: " + r.detail;
      return r;
    }
  }
}

InfoFetch FetchInfoFile(Platform& platform, JobControl& control, const HttpsUrl& url, bool direct,
                        const Logins& logins, const std::vector<TrustedKey>& keys) {
  InfoFetch r = FetchSmallFile(platform, control, url, direct, logins, {L"information file", kMaxInfoFileSize});
  if (r.kind == InfoFetch::Ok) r = VerifyInfoFile(platform, std::move(r), url, keys);
  if (r.kind == InfoFetch::Ok) {
    LogLine(L"information file " + ForLog(url) + L": " + std::to_wstring(r.bytes.size()) +
            L" bytes, signature verified, version " + Utf8ToWide(r.file.versionText));
  } else if (r.kind != InfoFetch::NeedLogin && r.kind != InfoFetch::NeedProxyLogin) {
    LogLine(L"information file " + ForLog(url) + L": " + r.detail);
  }
  return r;
}

namespace {

// The address of a file in the product's folder.
HttpsUrl InFolder(const HttpsUrl& url, const std::string& folder, const std::string& name) {
  HttpsUrl r = url;
  r.path = folder + name;
  return r;
}

trust::Crypto PlatformCrypto(Platform& platform) {
  trust::Crypto c;
  c.sha256 = [&platform](std::string_view bytes) -> std::optional<Sha256Digest> {
    auto h = platform.NewSha256();
    if (!h) return std::nullopt;
    h->Update(bytes.data(), bytes.size());
    return h->Final();
  };
  c.verify = [&platform](std::string_view message, const P256Signature& sig, const P256PublicKey& key) {
    return platform.VerifyP256(message, sig, key);
  };
  return c;
}

}  // namespace

InfoFetch FetchTrustedInfoFile(Platform& platform, JobControl& control, const HttpsUrl& url, bool direct,
                               const Logins& logins, const RootTrust& rootTrust, trust::KeyListState& accepted,
                               const std::string& productFolder) {
  const trust::Crypto crypto = PlatformCrypto(platform);
  const std::int64_t now = platform.UtcNow();
  auto logged = [&url](InfoFetch r) {
    if (r.kind != InfoFetch::Ok && r.kind != InfoFetch::NeedLogin && r.kind != InfoFetch::NeedProxyLogin)
      LogLine(L"information file " + ForLog(url) + L": " + r.detail);
    return r;
  };

  // One key list and one freshness file for the product: the freshness file
  // names each information file by its path below that folder, so a kept
  // release's file answered at the live address is not taken for the live one.
  const std::string path = url.path.substr(0, url.path.find_first_of("?#"));
  const std::string folder = productFolder.empty() ? path.substr(0, path.rfind('/') + 1) : productFolder;
  const std::string relative = path.substr(std::min(folder.size(), path.size()));
  if (folder.empty() || folder.back() != '/' || path.compare(0, folder.size(), folder) != 0 ||
      !trust::IsFreshPath(relative)) {
    InfoFetch r;
    r.kind = InfoFetch::Refused;
    r.refusal = InfoRefusal::Malformed;
    r.detail = L"the information file's address is not a NAME.inf or VERSION/NAME.inf below the product's folder " +
               Utf8ToWide(folder);
    return logged(std::move(r));
  }

  const HttpsUrl keysUrl = InFolder(url, folder, trust::kKeyListName);
  InfoFetch keys = FetchSmallFile(platform, control, keysUrl, direct, logins, {L"key list", trust::kMaxKeyListSize});
  if (keys.kind == InfoFetch::Missing) {
    return logged(Refused(std::move(keys), InfoRefusal::KeyListRefused, L"key list",
                          L"it is not on the server (" + keys.detail + L"); this program trusts only releases a " +
                              L"root-signed key list names"));
  }
  if (keys.kind != InfoFetch::Ok) return logged(std::move(keys));
  trust::KeyListVerdict list = trust::JudgeKeyList(keys.bytes, rootTrust.roots, rootTrust.state, now, crypto);
  if (!list.list) {
    keys.kind = InfoFetch::Refused;
    keys.refusal = InfoRefusal::KeyListRefused;
    keys.detail = Utf8ToWide(list.why);
    return logged(std::move(keys));
  }
  LogLine(L"key list " + ForLog(keysUrl) + L": signed by root " + Utf8ToWide(trust::IdText(list.list->rootId)) +
          L", published " + Utf8ToWide(list.list->publishedText) + L", " + std::to_wstring(list.list->release.size()) +
          L" release key(s), " + std::to_wstring(list.list->revoked.size()) + L" revoked");
  // Kept whatever becomes of the release: a revocation holds from the first
  // run that saw it, and the list before it is a replay from then on.
  accepted = list.state;
  auto keysSha = crypto.sha256(keys.bytes);

  const HttpsUrl freshUrl = InFolder(url, folder, trust::kFreshnessName);
  InfoFetch fresh =
      FetchSmallFile(platform, control, freshUrl, direct, logins, {L"freshness file", trust::kMaxFreshnessSize});
  if (fresh.kind == InfoFetch::Missing) {
    return logged(Refused(std::move(fresh), InfoRefusal::NotFresh, L"freshness file",
                          L"it is not on the server (" + fresh.detail + L"): the server's releases are stale"));
  }
  if (fresh.kind != InfoFetch::Ok) return logged(std::move(fresh));
  trust::FreshnessVerdict freshness =
      keysSha ? trust::JudgeFreshness(fresh.bytes, *list.list, *keysSha, now, crypto) : trust::FreshnessVerdict{};
  if (!keysSha) freshness.why = "SHA-256 is not available on this system";
  if (!freshness.file) {
    const bool stale = freshness.kind == trust::FreshnessRefusal::Stale;
    fresh.kind = InfoFetch::Refused;
    fresh.refusal = stale ? InfoRefusal::NotFresh : InfoRefusal::KeyListRefused;
    fresh.detail = Utf8ToWide(freshness.why) + (stale ? L": the server's releases are stale" : L"");
    return logged(std::move(fresh));
  }

  InfoFetch r = FetchSmallFile(platform, control, url, direct, logins, {L"information file", kMaxInfoFileSize});
  if (r.kind != InfoFetch::Ok) return logged(std::move(r));
  InfoFileResult parsed = ParseInfoFile(r.bytes, url);
  if (!parsed.file) return logged(Refused(std::move(r), InfoRefusal::Malformed, L"information file",
                                          Utf8ToWide(parsed.error)));
  // Only a listed release key signs; an unstamped file names none.
  trust::ReleaseKeyVerdict key = trust::ReleaseKeyFor(*list.list, parsed.file->keyId, now);
  if (parsed.file->format < 2 || !key.key) {
    return logged(Refused(std::move(r), parsed.file->format < 2 ? InfoRefusal::Unstamped : InfoRefusal::KeyNotListed,
                          L"information file",
                          parsed.file->format < 2 ? L"it names no key (format 1)" : Utf8ToWide(key.why)));
  }
  std::string_view signedPart(r.bytes.data(), parsed.file->signedLength);
  if (!platform.VerifyP256(signedPart, parsed.file->signature, key.key->key.key)) {
    return logged(Refused(std::move(r), InfoRefusal::BadSignature, L"information file",
                          L"its signature does not match release key " +
                              Utf8ToWide(trust::IdText(parsed.file->keyId))));
  }
  auto infoSha = crypto.sha256(r.bytes);
  std::string notNamed = infoSha ? trust::NotNamedWhy(*freshness.file, relative, *infoSha)
                                 : std::string("SHA-256 is not available on this system");
  if (!notNamed.empty()) {
    return logged(Refused(std::move(r), InfoRefusal::NotFresh, L"information file",
                          Utf8ToWide(notNamed) + L": the server's releases are stale"));
  }
  r.file = std::move(*parsed.file);
  LogLine(L"information file " + ForLog(url) + L": " + std::to_wstring(r.bytes.size()) +
          L" bytes, signed by listed release key " + Utf8ToWide(trust::IdText(r.file.keyId)) +
          L", named by the freshness file of " + Utf8ToWide(freshness.file->publishedText) + L" (expires " +
          Utf8ToWide(freshness.file->expiresText) + L"), version " + Utf8ToWide(r.file.versionText));
  return r;
}

PackageFetch FetchPackage(Platform& platform, JobControl& control, const PackageEntry& package,
                          const std::wstring& folder, bool direct, const Logins& logins,
                          const ByteProgress& progress) {
  std::wstring detail;
  std::unique_ptr<PackageFile> file = platform.CreatePackageFile(folder, Utf8ToWide(package.fileName), detail);
  if (!file) return LostFile(PackageFetch::CannotWrite, L"cannot be written: " + detail);
  std::unique_ptr<Sha256> hasher = platform.NewSha256();
  if (!hasher) return Lost(PackageFetch::LostFile, L"SHA-256 is not available on this system");
  AttachedConnection connection(platform, control, direct);
  // Polled by the writer's thread: declared first, so freed after it.
  std::optional<Watchdog> watchdog;
  HashWriter writer(platform, *file, std::move(hasher));
  ResumePolicy policy;
  std::int64_t writtenAtLastFailure = 0;
  bool askRange = true;
  int busyAnswers = 0;
  std::string validator;   // of the file the bytes written come from
  bool resumed = false;    // some of them came from a later answer
  bool refetched = false;  // fetched once more from the start after a resume
  bool renew = false;      // the connection was dropped by the watchdog
  auto dropWatchdog = [&] {
    writer.Watch(nullptr);
    watchdog.reset();
  };
  // The watchdog, not the person, ended the transfer: a stall, resumed.
  auto stalled = [&] { return watchdog && watchdog->Fired() && !control.Cancelled(); };
  const std::wstring stallText = StallText();
  // One deadline for the package however often it resumes.
  const std::chrono::milliseconds deadline = TransferDeadline(package.size);
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto late = [&] {
    LogLine(L"package " + ForLog(package.url) + L": given up after " + std::to_wstring(writer.Written()) + L" of " +
            std::to_wstring(package.size) + L" bytes: " + LateText(deadline));
    return Lost(PackageFetch::ConnectionLost, LateText(deadline));
  };

  while (true) {
    dropWatchdog();
    if (control.Cancelled()) return Lost(PackageFetch::Cancelled, L"abandoned");
    if (renew) connection.Renew();
    renew = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return late();
    watchdog.emplace(connection.get(), Timing().stallWindow, Timing().stallMinBytes, left, false);
    writer.Watch(&*watchdog);
    std::int64_t from = askRange ? writer.Written() : 0;
    if (from == 0 && writer.Written() > 0 && !writer.Restart(detail)) {
      return LostFile(PackageFetch::CannotWrite, L"cannot be written: " + detail);
    }
    HttpResponse response;
    NetStatus status = NetStatus::Ok;
    bool failed = false;  // a failure that a resume may mend
    std::wstring failure;

    const OpenResult opened = OpenJudged(connection, package.url, from, from > 0 ? validator : std::string(), logins,
                                         response, status, detail);
    LogLine(L"GET " + ForLog(package.url) + (from > 0 ? L" from byte " + std::to_wstring(from) : L"") + L": " +
            (opened == OpenResult::Answered ? L"HTTP " + std::to_wstring(response.status) : detail));
    switch (opened) {
      case OpenResult::RedirectRefused: return LostFile(PackageFetch::NotAsSigned, detail);
      case OpenResult::Failed:
        if (status == NetStatus::Cancelled && stalled()) {
          if (watchdog->Late()) return late();
          renew = true;
          detail = stallText;
        } else if (status == NetStatus::Cancelled) {
          return Lost(PackageFetch::Cancelled, L"abandoned");
        }
        if (status == NetStatus::Security) return Lost(PackageFetch::ConnectionLost, detail);
        failed = true;
        failure = detail;
        break;
      case OpenResult::Answered: break;
    }

    if (!failed) {
      askRange = true;
      switch (response.status) {
        case 200:
          if (response.contentLength >= 0 && response.contentLength != package.size) {
            return LostFile(PackageFetch::NotAsSigned, L"the server sends " + std::to_wstring(response.contentLength) +
                                                    L" bytes, the information file says " +
                                                    std::to_wstring(package.size));
          }
          // A server that ignores Range, or whose file has changed, sends the
          // whole file again.
          if (from > 0 && !writer.Restart(detail))
            return LostFile(PackageFetch::CannotWrite, L"cannot be written: " + detail);
          validator = ValidatorOf(response);
          resumed = false;
          break;
        case 206:
          if (response.rangeFirst != from || (response.rangeTotal >= 0 && response.rangeTotal != package.size)) {
            askRange = false;
            failed = true;
            failure = L"the server answered the resume with another range";
          }
          resumed = true;
          break;
        case 416:
          askRange = false;
          failed = true;
          failure = StatusText(416);
          break;
        case 401:
        case 407: {
          PackageFetch r = response.status == 401 ? Lost(PackageFetch::NeedLogin, StatusText(401))
                                                  : Lost(PackageFetch::NeedProxyLogin, L"the proxy asks for a login");
          r.realm = response.realm;
          r.proxy = response.proxy;
          return r;
        }
        case 404:
        case 410:
          return LostFile(PackageFetch::NotThere, L"not on the server (" + std::to_wstring(response.status) + L")");
        default: {
          std::chrono::milliseconds wait{0};
          if (IsBusy(response.status) && BusyWait(response, ++busyAnswers, wait)) {
            dropWatchdog();
            if (!control.Sleep(wait)) return Lost(PackageFetch::Cancelled, L"abandoned");
            continue;
          }
          return Lost(PackageFetch::LostFile, StatusText(response.status));
        }
      }
    }

    if (!failed) {
      std::int64_t received = writer.Written();
      if (progress) progress(received);
      bool ended = false;
      while (!ended) {
        // Filled before it is handed on: a read may bring as little as one
        // TLS record (16 KiB under Wine), and each hand-over can cost both
        // threads a wake-up.
        char* buffer = writer.Acquire();
        std::size_t filled = 0;
        while (filled < HashWriter::kBufferSize && received + static_cast<std::int64_t>(filled) <= package.size) {
          std::size_t got = 0;
          status = connection->Read(buffer + filled, HashWriter::kBufferSize - filled, got, detail);
          if (status != NetStatus::Ok || got == 0) {
            ended = true;
            break;
          }
          filled += got;
          watchdog->Count(got);
          if (progress) progress(received + static_cast<std::int64_t>(filled));
        }
        if (received + static_cast<std::int64_t>(filled) > package.size) {
          writer.Give(buffer);
          writer.Drain(detail);
          return LostFile(PackageFetch::NotAsSigned, L"the server sends more than the " +
                                                         std::to_wstring(package.size) +
                                                         L" bytes of the information file");
        }
        if (filled == 0) {
          writer.Give(buffer);
          break;
        }
        writer.Submit(buffer, filled);
        received += static_cast<std::int64_t>(filled);
        if (writer.Failed()) break;
      }
      if (!writer.Drain(detail)) return LostFile(PackageFetch::CannotWrite, L"cannot be written: " + detail);
      if (status == NetStatus::Cancelled && stalled()) {
        if (watchdog->Late()) return late();
        renew = true;
        detail = stallText;
      } else if (status == NetStatus::Cancelled) {
        return Lost(PackageFetch::Cancelled, L"abandoned");
      }
      // Every signed byte is in: how the connection ended after them does
      // not matter (a proxy may reset after each body).
      if (writer.Written() == package.size) {
        if (writer.Final() != package.sha256) {
          // The pieces may come from two files (one without a validator
          // replaced between the requests): once more, whole.
          if (resumed && !refetched) {
            refetched = true;
            askRange = false;
            continue;
          }
          LogLine(L"package " + ForLog(package.url) + L": its SHA-256 differs from the information file's");
          return LostFile(PackageFetch::NotAsSigned, L"its SHA-256 differs from the information file's");
        }
        LogLine(L"package " + ForLog(package.url) + L": " + std::to_wstring(package.size) +
                L" bytes, size and SHA-256 as signed");
        PackageFetch r;
        r.file = std::move(file);
        return r;
      }
      failed = true;
      failure = status == NetStatus::Ok ? L"the connection ended after " + std::to_wstring(writer.Written()) +
                                              L" of " + std::to_wstring(package.size) + L" bytes"
                                        : detail;
    }

    dropWatchdog();
    std::chrono::milliseconds wait{0};
    bool progressed = writer.Written() > writtenAtLastFailure;
    writtenAtLastFailure = writer.Written();
    if (!policy.Retry(progressed, wait)) {
      LogLine(L"package " + ForLog(package.url) + L": given up after " + std::to_wstring(writer.Written()) + L" of " +
              std::to_wstring(package.size) + L" bytes: " + failure);
      return Lost(PackageFetch::ConnectionLost, failure);
    }
    LogLine(L"package " + ForLog(package.url) + L": " + std::to_wstring(writer.Written()) + L" of " +
            std::to_wstring(package.size) + L" bytes, then " + failure + L"; resuming");
    if (!control.Sleep(wait)) return Lost(PackageFetch::Cancelled, L"abandoned");
  }
}

}  // namespace tovi::updater

#include "updater/auAutoUpgrader.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/run_log.h"
#include "base/text.h"
#include "dist_settings.h"
#include "updater/folder_source.h"
#include "updater/proxy_route.h"
#include "updater/delta_fetch.h"
#include "updater/infofile.h"
#include "updater/platform.h"
#include "updater/transfer.h"
#include "updater/version.h"

namespace tovi {

TauViewFactory DefaultUpgradeViewFactory = nullptr;

namespace {

using updater::Credentials;
using updater::InfoRefusal;
using updater::DownloadProgress;

// Shows nothing and abandons at every question.
class NullView : public updater::UpgradeView {
 public:
  bool AskUpgrade(const std::wstring&, const std::wstring&) override { return false; }
  void DownloadStarted(int, std::int64_t) override {}
  void FileStarted(const DownloadProgress&) override {}
  void Progress(const DownloadProgress&) override {}
  void DownloadFinished() override {}
  void DownloadClosed() override {}
  void ConnectionLost(const std::wstring&, const std::wstring&) override {}
  bool SkipLostFile(const std::wstring&, const std::wstring&) override { return false; }
  bool RequestLogin(const std::wstring&, const std::wstring&, int, Credentials&) override { return false; }
  bool RequestProxyLogin(const std::wstring&, const std::wstring&, int, Credentials&) override { return false; }
};

// The agent's worker: one thread for all its jobs, in order, made with the
// first. A thread per job would cost more memory under Wine, which keeps an
// ended thread's stack resident until another thread ends.
class JobThread {
 public:
  ~JobThread() { Stop(); }
  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    changed_.notify_all();
  }
  // Until every job given has returned.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }
  // Lets the jobs given finish, then ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      job = nullptr;  // its captures freed before it counts as done
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

constexpr int kMaxLoginAttempts = 3;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);  // a few times a second

void Wipe(Credentials& c) {
  c.password.Clear();
  c.user.clear();
}

}  // namespace

struct TauAutoUpgrader::Impl {
  enum class Phase { Idle, Checking, Downloading };

  Impl(TauAutoUpgrader& owner, std::shared_ptr<updater::Platform> p)
      : self(owner), platform(std::move(p)), dispatcher(platform->NewDispatcher()) {}

  TauAutoUpgrader& self;
  std::shared_ptr<updater::Platform> platform;
  std::unique_ptr<updater::Dispatcher> dispatcher;
  // Cleared by the destructor: an event handler may free the agent.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Phase phase = Phase::Idle;
  bool transferRunning = false;  // a job's result is still to come
  bool ending = false;           // inside the end of an upgrade
  TauFailure failure = TauFailure::None;  // set where an end is decided, for End
  unsigned generation = 0;       // results of older jobs are dropped
  JobThread worker;
  std::shared_ptr<updater::JobControl> control;

  updater::HttpsUrl infoUrl;
  std::vector<updater::TrustedKey> keys;
  updater::RootTrust rootTrust;  // no roots: the keys above sign
  updater::ReleaseExpectation expectation;
  updater::InfoFile info;
  std::wstring folder;
  std::size_t index = 0;
  std::int64_t doneBefore = 0, allSize = 0;
  std::int64_t fetchSize = -1;  // of the current package's delta, when one runs
  std::chrono::steady_clock::time_point started;
  bool windowOpen = false;
  Credentials login;
  bool haveLogin = false;
  int loginAttempts = 0;
  Credentials proxyLogin;  // for a proxy that asks (407)
  bool haveProxyLogin = false;
  int proxyAttempts = 0;
  // No direct connection could be made: this check goes through the
  // system's proxy.
  bool viaSystemProxy = false;

  bool Direct() const {
    return self.Proxy.Route.kind == updater::ProxyRoute::Kind::BuiltIn && self.Proxy.AccessType == atDirect &&
           !viaSystemProxy;
  }
  // The source folder failed this check and the server answers instead.
  bool folderSkipped = false;
  bool UsingFolder() const { return !self.SourceFolder.empty() && !folderSkipped; }

  // Where this check's transfers come from: the server, or the source folder.
  std::shared_ptr<updater::Platform> Net() const {
    if (UsingFolder()) return updater::FolderSourcePlatform(platform, self.SourceFolder);
    if (self.Proxy.Route.kind != updater::ProxyRoute::Kind::BuiltIn)
      return updater::ProxyRoutePlatform(platform, self.Proxy.Route);
    return platform;
  }

  // A job's own copy of the logins, for its life: the agent's may be wiped
  // meanwhile (an Abort), and this one is wiped when the job frees it.
  struct JobLogins {
    Credentials server, proxy;
    bool useServer = false, useProxy = false;
    updater::Logins Get() const { return {useServer ? &server : nullptr, useProxy ? &proxy : nullptr}; }
  };
  std::shared_ptr<const JobLogins> CopyLogins() const {
    auto copy = std::make_shared<JobLogins>();
    if (haveLogin) copy->server = login;
    if (haveProxyLogin) copy->proxy = proxyLogin;
    copy->useServer = haveLogin;
    copy->useProxy = haveProxyLogin;
    return copy;
  }

  updater::UpgradeView& View() {
    if (!self.view_) {
      if (DefaultUpgradeViewFactory) self.view_ = DefaultUpgradeViewFactory(self);
      if (!self.view_) self.view_ = std::make_unique<NullView>();
    }
    return *self.view_;
  }

  bool Shows(TauShowMessage m) const { return (self.ShowMessages & m) != 0; }

  void JoinWorker() { worker.WaitIdle(); }

  // Runs `body` on the worker thread; what it posts back carries this job's
  // generation.
  void StartJob(std::function<void(updater::JobControl&, unsigned)> body) {
    JoinWorker();
    control = std::make_shared<updater::JobControl>();
    transferRunning = true;
    unsigned gen = ++generation;
    auto priority = static_cast<updater::WorkerPriority>(self.ThreadPriority);
    worker.Run([p = platform, ctl = control, body = std::move(body), priority, gen] {
      p->SetCurrentThreadPriority(priority);
      body(*ctl, gen);
    });
  }

  // Runs fn on the UI thread if its job is still the current one.
  void PostResult(unsigned gen, std::function<void()> fn) {
    dispatcher->Post([this, gen, fn = std::move(fn)] {
      if (gen != generation) return;
      transferRunning = false;
      JoinWorker();
      fn();
    });
  }

  // -- the check --------------------------------------------------------

  // The build's keys as the agent's settings hold them, each with its id.
  bool TrustKeys(std::wstring& refusal) {
    keys.clear();
    for (const std::wstring* text : {&self.DistPublicKey, &self.DistPublicKeyNext}) {
      if (text->empty() && text == &self.DistPublicKeyNext) continue;
      updater::TrustedKey k;
      auto hasher = platform->NewSha256();
      if (!updater::DecodeHex(WideToUtf8(*text), k.key) || !hasher) {
        refusal = text == &self.DistPublicKey ? L"no public key of the distribution server is set (128 hex digits)"
                                              : L"the next public key is not 128 hex digits";
        return false;
      }
      hasher->Update(k.key.data(), k.key.size());
      auto digest = hasher->Final();
      if (!digest) {
        refusal = L"SHA-256 is not available on this system";
        return false;
      }
      k.id = updater::KeyIdFromDigest(*digest);
      keys.push_back(k);
    }
    return true;
  }

  // The root keys and what this machine kept of the key lists they signed.
  // With roots, the build's two release keys are not used.
  bool TrustRoots(std::wstring& refusal) {
    rootTrust = {};
    keys.clear();
    for (const std::wstring* text : {&self.RootPublicKey, &self.RootPublicKeyNext}) {
      if (text->empty()) continue;
      updater::P256PublicKey xy{};
      std::optional<trust::Key> key;
      if (updater::DecodeHex(WideToUtf8(*text), xy)) {
        auto hasher = platform->NewSha256();
        if (hasher) {
          hasher->Update(xy.data(), xy.size());
          if (auto digest = hasher->Final()) key = trust::Key{updater::KeyIdFromDigest(*digest), xy};
        }
      }
      if (!key) {
        refusal = L"a root key is not 128 hex digits";
        return false;
      }
      rootTrust.roots.push_back(*key);
    }
    if (rootTrust.roots.empty() && !self.RootPublicKeyNext.empty()) {
      refusal = L"a next root key is set without a root key";
      return false;
    }
    auto state = trust::ParseKeyListState(WideToUtf8(self.KeyListState));
    if (!state) {
      // Kept by administrators alone; damaged, it is as if none were kept
      // and the build's roots judge alone.
      LogLine(L"the key list state kept is damaged; judged by the build's root keys alone");
      state = trust::KeyListState{};
    }
    rootTrust.state = *state;
    return true;
  }

  // What the information file must be signed for, and the newest release of
  // its package this machine has accepted.
  bool Expect(const updater::HttpsUrl& url, std::wstring& refusal) {
    expectation = {};
    std::string forText = WideToUtf8(self.ReleaseFor);
    if (forText.empty()) {
      expectation.package = updater::PackageForInfoFile(updater::LastSegment(url.path));
    } else {
      std::size_t space = forText.find(' ');
      expectation.product = forText.substr(0, space);
      expectation.package = space == std::string::npos ? std::string() : forText.substr(space + 1);
      if (!updater::IsReleaseName(expectation.product) || !updater::IsReleaseName(expectation.package)) {
        refusal = L"ReleaseFor \"" + self.ReleaseFor + L"\" is not \"PRODUCT PACKAGE\"";
        return false;
      }
    }
    if (!self.AcceptedPublished.empty()) {
      expectation.newestAccepted = updater::ParseUtcTime(WideToUtf8(self.AcceptedPublished));
      if (!expectation.newestAccepted) {
        refusal = L"the publication time already accepted (" + self.AcceptedPublished + L") is not a UTC time";
        return false;
      }
    }
    if (!self.AcceptedVersion.empty()) {
      expectation.floor = updater::ParseVersion(self.AcceptedVersion);
      if (!expectation.floor) {
        refusal = L"the version already accepted (" + self.AcceptedVersion + L") is not a version";
        return false;
      }
    }
    return true;
  }

  void Check() {
    self.inUpgrade_ = true;
    phase = Phase::Checking;
    self.lastError_.clear();
    self.lastInfoRefusal_ = InfoRefusal::None;
    self.remotePublished_.clear();
    self.remoteExpires_.clear();
    self.acceptedKeyListState_.clear();
    self.remoteRuntimeMinimum_.clear();
    self.packageResults_.clear();
    loginAttempts = 0;
    proxyAttempts = 0;
    viaSystemProxy = false;
    folderSkipped = false;
    std::string why;
    std::wstring address = self.InfoFileURL;
    if (!StartsWith(AsciiLowerCase(address), L"https://") && !StartsWith(AsciiLowerCase(address), L"http://")) {
      address = self.HTTPPrefix + self.ServerHost + address;
    }
    auto url = updater::ParseHttpsUrl(WideToUtf8(address), false, &why);
    std::wstring refusal;
    InfoRefusal kind = InfoRefusal::Malformed;
    if (!url) {
      refusal = L"the information file's address \"" + address + L"\" is refused: " + Utf8ToWide(why);
    } else if (!TrustRoots(refusal) || (rootTrust.roots.empty() && !TrustKeys(refusal))) {
      kind = InfoRefusal::UnknownKey;
    } else if (Expect(*url, refusal) && self.VersionControl != byNumber) {
      refusal = L"only versions by number are compared";
    }
    if (!refusal.empty()) {
      // The answer arrives through the queue like any other.
      unsigned gen = ++generation;
      dispatcher->Post([this, gen, refusal, kind] {
        if (gen == generation) Refuse(kind, refusal);
      });
      return;
    }
    infoUrl = *url;
    StartInfoJob();
  }

  void StartInfoJob() {
    bool direct = Direct();
    StartJob([this, net = Net(), url = infoUrl, keys = keys, roots = rootTrust, direct, logins = CopyLogins(),
              folder = WideToUtf8(self.ProductFolder)](updater::JobControl& ctl, unsigned gen) {
      auto state = std::make_shared<trust::KeyListState>();
      auto r = std::make_shared<updater::InfoFetch>(
          roots.roots.empty()
              ? updater::FetchInfoFile(*net, ctl, url, direct, logins->Get(), keys)
              : updater::FetchTrustedInfoFile(*net, ctl, url, direct, logins->Get(), roots, *state, folder));
      PostResult(gen, [this, r, state] { InfoAnswered(*r, *state); });
    });
  }

  // A source folder tried before the server that did not answer: the
  // server's turn, for this check and its download.
  bool FolderThenServer(const std::wstring& detail) {
    if (!UsingFolder() || !self.SourceFolderThenServer) return false;
    LogLine(self.Name() + L": the source folder " + self.SourceFolder + L" has no release (" + detail +
            L"); trying the server");
    folderSkipped = true;
    return true;
  }

  void InfoAnswered(updater::InfoFetch& r, const trust::KeyListState& keyListState = {}) {
    if (!rootTrust.roots.empty() && keyListState.published)
      self.acceptedKeyListState_ = Utf8ToWide(trust::FormatKeyListState(keyListState));
    std::wstring where = Utf8ToWide(infoUrl.Text()) + L": ";
    switch (r.kind) {
      case updater::InfoFetch::Ok: break;
      case updater::InfoFetch::NeedLogin: return AskLogin(Utf8ToWide(infoUrl.Text()), r.realm, [this] { StartInfoJob(); });
      case updater::InfoFetch::NeedProxyLogin:
        return AskLogin(Utf8ToWide(infoUrl.Text()), r.realm, [this] { StartInfoJob(); }, &r.proxy);
      case updater::InfoFetch::Unreachable:
        if (FolderThenServer(r.detail)) return StartInfoJob();
        if (Direct() && self.Proxy.SystemProxyWhenNoDirect && !UsingFolder()) {
          LogLine(self.Name() + L": no direct connection (" + r.detail + L"); trying the system's proxy");
          viaSystemProxy = true;
          return StartInfoJob();
        }
        return End(TauOutcome::Unreachable, where + r.detail);
      case updater::InfoFetch::Missing:
        if (FolderThenServer(r.detail)) return StartInfoJob();
        return End(TauOutcome::InfoFileMissing, where + r.detail);
      case updater::InfoFetch::Refused: return Refuse(r.refusal, where + r.detail);
      case updater::InfoFetch::ServerError: return End(TauOutcome::Failed, where + r.detail);
      case updater::InfoFetch::Cancelled: return End(TauOutcome::Abandoned, L"abandoned");
    }
    updater::ReleaseVerdict verdict = updater::JudgeRelease(r.file, expectation, platform->UtcNow());
    if (verdict.kind != InfoRefusal::None) {
      return Refuse(verdict.kind, where + L"the information file is refused: " + Utf8ToWide(verdict.why));
    }
    info = std::move(r.file);
    self.remotePublished_ = Utf8ToWide(info.publishedText);
    self.remoteExpires_ = Utf8ToWide(info.expiresText);
    LogLine(UrlForLog(Utf8ToWide(infoUrl.Text())) + L": release " + Utf8ToWide(info.versionText) + L" for " +
            Utf8ToWide(info.forProduct + " " + info.forPackage) + L", published " + self.remotePublished_ +
            L", expires " + self.remoteExpires_);
    self.remoteVersion_ = Utf8ToWide(info.versionText);
    self.remoteRuntimeMinimum_ = Utf8ToWide(info.runtimeMinimumText);
    self.releaseNotes_ = Utf8ToWide(info.notes);
    // Both read now, not when the check started: the program may turn a
    // version-only check into a download meanwhile.
    if (!updater::IsNewer(info.version, self.VersionNumber)) return End(TauOutcome::NotNewer, {});
    if (self.HoldBack) {
      std::wstring held = self.HoldBack(info);
      if (!held.empty()) return End(TauOutcome::NotNewer, held);
    }
    if (self.CheckVersionOnly) return End(TauOutcome::CheckedOnly, {});
    if (Shows(mAskUpgrade)) {
      unsigned gen = generation;
      auto token = alive;
      bool yes = View().AskUpgrade(self.remoteVersion_, self.releaseNotes_);
      if (!*token || gen != generation || phase != Phase::Checking) return;
      if (!yes) return End(TauOutcome::Abandoned, L"the upgrade was declined");
    }
    BeginDownload();
  }

  // -- the download -----------------------------------------------------

  void BeginDownload() {
    // Busy before InUpgrade drops: the two never read false together.
    phase = Phase::Downloading;
    self.inUpgrade_ = false;
    folder = self.DownloadDir.empty() ? platform->ProgramFolder() : self.DownloadDir;
    index = 0;
    doneBefore = 0;
    allSize = 0;
    for (const auto& p : info.packages) {
      allSize += p.size;
      TauPackageResult result;
      result.Name = Utf8ToWide(p.fileName);
      result.Size = static_cast<std::uint64_t>(p.size);
      result.Sha256 = p.sha256;
      result.Detail = L"not downloaded";
      self.packageResults_.push_back(std::move(result));
    }
    windowOpen = true;
    started = std::chrono::steady_clock::now();
    unsigned gen = generation;
    auto token = alive;
    View().DownloadStarted(static_cast<int>(info.packages.size()), allSize);
    // The window may have been used to abandon already.
    if (!*token || gen != generation || phase != Phase::Downloading) return;
    StartPackage();
  }

  DownloadProgress ProgressOf(std::int64_t fileDone) const {
    DownloadProgress p;
    const auto& pkg = info.packages[index];
    p.url = Utf8ToWide(pkg.url.Text());
    p.fileIndex = static_cast<int>(index);
    p.fileCount = static_cast<int>(info.packages.size());
    p.fileDone = fileDone;
    p.fileSize = FileSize();
    p.allDone = doneBefore + fileDone;
    p.allSize = allSize;
    p.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return p;
  }

  void StartPackage() {
    if (index == info.packages.size()) return Finish();
    unsigned gen = generation;
    auto token = alive;
    View().FileStarted(ProgressOf(0));
    if (!*token || gen != generation || phase != Phase::Downloading) return;
    StartPackageJob();
  }

  // The bytes the current package's transfer brings: the window counts
  // those, which for a delta are the index and the changed entries.
  std::int64_t FileSize() const { return fetchSize >= 0 ? fetchSize : info.packages[index].size; }
  void SetFetchSize(std::int64_t size) {
    allSize += (size >= 0 ? size : info.packages[index].size) - FileSize();
    fetchSize = size;
  }

  void StartPackageJob() {
    bool direct = Direct();
    // A release in a folder is whole on this side already.
    std::shared_ptr<const updater::DeltaSource> delta;
    if (self.DeltaSourceFor && !UsingFolder())
      delta = self.DeltaSourceFor(Utf8ToWide(info.packages[index].fileName));
    SetFetchSize(-1);
    StartJob([this, net = Net(), pkg = info.packages[index], dir = folder, direct, logins = CopyLogins(), delta](
                 updater::JobControl& ctl, unsigned gen) {
      auto last = std::chrono::steady_clock::time_point{};
      std::int64_t size = pkg.size;
      auto progress = [this, gen, &last, &size](std::int64_t done) {
        auto now = std::chrono::steady_clock::now();
        if (now - last < kProgressInterval && done != size) return;
        last = now;
        dispatcher->Post([this, gen, done] {
          if (gen == generation && phase == Phase::Downloading) View().Progress(ProgressOf(done));
        });
      };
      // The window's size follows what is fetched, and back to the whole
      // package when the delta gives way to it.
      auto resize = [this, gen, &size, &last, full = pkg.size](std::int64_t to) {
        size = to < 0 ? full : to;
        last = {};
        dispatcher->Post([this, gen, to] {
          if (gen == generation && phase == Phase::Downloading) SetFetchSize(to);
        });
      };
      std::shared_ptr<updater::DeltaFetch> d;
      if (delta && pkg.index) {
        d = std::make_shared<updater::DeltaFetch>(updater::FetchPackageDelta(
            *net, ctl, pkg, *delta, dir, direct, logins->Get(), resize, progress));
        if (!d->fetch) {
          resize(-1);
          progress(0);
          d.reset();
        }
      }
      std::shared_ptr<updater::PackageFetch> r;
      if (d) {
        r = std::make_shared<updater::PackageFetch>(std::move(*d->fetch));
        d->fetch.reset();
      } else {
        r = std::make_shared<updater::PackageFetch>(
            updater::FetchPackage(*net, ctl, pkg, dir, direct, logins->Get(), progress));
      }
      PostResult(gen, [this, r, d] { PackageAnswered(*r, d.get()); });
    });
  }

  void PackageAnswered(updater::PackageFetch& r, const updater::DeltaFetch* delta = nullptr) {
    const auto& pkg = info.packages[index];
    std::wstring url = Utf8ToWide(pkg.url.Text());
    if (r.kind == updater::PackageFetch::Ok) {
      // Moved under its name here, on the UI thread: an Abort that came
      // first has dropped the result, and the temporary file with it.
      std::wstring why;
      if (r.file->Commit(why)) {
        r.file.reset();
        auto& result = self.packageResults_[index];
        result.State = TauPackageState::Verified;
        result.Path = platform->PackagePath(folder, result.Name);
        result.Detail.clear();
        if (delta) {
          result.Size = static_cast<std::uint64_t>(delta->assembledSize);
          result.Sha256 = delta->assembledSha256;
          result.Kept.clear();
          for (const updater::KeptEntry& k : delta->kept)
            result.Kept.push_back({k.path, static_cast<std::uint64_t>(k.size), k.sha256});
        }
        doneBefore += FileSize();
        fetchSize = -1;
        ++index;
        loginAttempts = 0;
        proxyAttempts = 0;
        return StartPackage();
      }
      r.kind = updater::PackageFetch::LostFile;
      r.cause = updater::PackageFetch::CannotWrite;
      r.detail = L"cannot be saved: " + why;
    }
    r.file.reset();
    self.packageResults_[index].Detail = r.detail;
    switch (r.kind) {
      case updater::PackageFetch::NeedLogin: return AskLogin(url, r.realm, [this] { StartPackageJob(); });
      case updater::PackageFetch::NeedProxyLogin:
        return AskLogin(url, r.realm, [this] { StartPackageJob(); }, &r.proxy);
      case updater::PackageFetch::Cancelled: return End(TauOutcome::Abandoned, L"abandoned");
      case updater::PackageFetch::ConnectionLost: {
        failure = TauFailure::Unreachable;
        if (Shows(mConnLost)) {
          unsigned gen = generation;
          auto token = alive;
          View().ConnectionLost(url, r.detail);
          if (!*token || gen != generation || phase != Phase::Downloading) return;
        }
        return End(TauOutcome::Failed, url + L": the connection was lost: " + r.detail);
      }
      case updater::PackageFetch::LostFile:
        failure = FailureOf(r.cause);
        return LostFile(url, r.detail);
      case updater::PackageFetch::Ok: break;
    }
  }

  void LostFile(const std::wstring& url, const std::wstring& reason) {
    if (!Shows(mLostFile)) return End(TauOutcome::Failed, url + L": " + reason);
    unsigned gen = generation;
    auto token = alive;
    bool skip = View().SkipLostFile(url, reason);
    if (!*token || gen != generation || phase != Phase::Downloading) return;
    if (!skip) {
      failure = TauFailure::Declined;
      return End(TauOutcome::Abandoned, url + L": " + reason);
    }
    failure = TauFailure::None;
    auto& result = self.packageResults_[index];
    result.State = TauPackageState::Skipped;
    result.Detail = reason;
    RemoveUnverified(result);
    doneBefore += FileSize();
    fetchSize = -1;
    ++index;
    loginAttempts = 0;
    proxyAttempts = 0;
    StartPackage();
  }

  // A server (or, with `proxy`, the proxy on the way to it) that asks for a
  // login: the person is asked a few times at most.
  void AskLogin(const std::wstring& url, const std::wstring& realm, std::function<void()> retry,
                const std::wstring* proxy = nullptr) {
    Phase expected = phase;
    const std::wstring asks = proxy ? L"the proxy asks for a login" : L"the server asks for a login";
    failure = TauFailure::LoginNeeded;
    if (!Shows(mPasswordRequest)) {
      return expected == Phase::Downloading ? LostFile(url, asks) : End(TauOutcome::Failed, url + L": " + asks);
    }
    int& attempts = proxy ? proxyAttempts : loginAttempts;
    if (++attempts > kMaxLoginAttempts) {
      const std::wstring refused = proxy ? L"the proxy refused the login" : L"the login was refused";
      return expected == Phase::Downloading ? LostFile(url, refused) : End(TauOutcome::Failed, url + L": " + refused);
    }
    unsigned gen = generation;
    auto token = alive;
    Credentials& current = proxy ? proxyLogin : login;
    Credentials entered = current;
    bool ok = proxy ? View().RequestProxyLogin(*proxy, realm, attempts, entered)
                    : View().RequestLogin(url, realm, attempts, entered);
    if (!*token || gen != generation || phase != expected) {
      Wipe(entered);
      return;
    }
    if (!ok) {
      Wipe(entered);
      failure = TauFailure::Declined;
      return End(TauOutcome::Abandoned, url + L": the login was cancelled");
    }
    failure = TauFailure::None;
    Wipe(current);
    current = std::move(entered);
    (proxy ? haveProxyLogin : haveLogin) = true;
    retry();
  }

  void Finish() {
    ending = true;
    windowOpen = false;
    auto token = alive;
    View().DownloadFinished();
    if (!*token) return;
    self.hasUpgraded_ = true;
    self.lastOutcome_ = TauOutcome::Upgraded;
    if (self.OnEndUpgrade) {
      // What fails in the program's end handling stays there: the agent
      // shows nothing and carries on.
      try {
        self.OnEndUpgrade(&self);
      } catch (...) {
      }
      if (!*token) return;
    }
    ending = false;
    End(TauOutcome::Upgraded, {});
  }

  // Whatever has the name of a package not verified in this run (an older
  // download, a planted file, one the commit could not replace) is not left
  // for the program to open.
  void RemoveUnverified(TauPackageResult& result) {
    if (result.State == TauPackageState::Verified) return;
    if (!platform->RemoveFile(platform->PackagePath(folder, result.Name))) {
      result.Detail += L" (a file of that name could not be removed)";
    }
  }

  // An information file that is not taken, with the kind the program's exit
  // code follows.
  void Refuse(InfoRefusal kind, std::wstring detail) {
    if (kind == InfoRefusal::None) kind = InfoRefusal::Malformed;
    LogLine(L"information file refused (" + std::wstring(updater::InfoRefusalName(kind)) + L"): " +
            UrlForLog(detail));
    self.lastInfoRefusal_ = kind;
    failure = updater::IsStale(kind) ? TauFailure::ReleaseStale : TauFailure::InfoRefused;
    if (updater::IsNotFresh(kind)) failure = TauFailure::ReleasesNotFresh;
    End(TauOutcome::InfoFileRefused, std::move(detail));
  }

  static const wchar_t* OutcomeText(TauOutcome outcome) {
    switch (outcome) {
      case TauOutcome::None: break;
      case TauOutcome::Upgraded: return L"every package in";
      case TauOutcome::CheckedOnly: return L"checked, nothing downloaded";
      case TauOutcome::NotNewer: return L"the server has nothing newer";
      case TauOutcome::Unreachable: return L"the server is unreachable";
      case TauOutcome::InfoFileMissing: return L"the information file is missing";
      case TauOutcome::InfoFileRefused: return L"the information file is refused";
      case TauOutcome::Abandoned: return L"abandoned";
      case TauOutcome::Failed: return L"failed";
    }
    return L"ended";
  }

  static TauFailure FailureOf(updater::PackageFetch::Cause cause) {
    switch (cause) {
      case updater::PackageFetch::NotThere: return TauFailure::PackageMissing;
      case updater::PackageFetch::NotAsSigned: return TauFailure::PackageRefused;
      case updater::PackageFetch::CannotWrite: return TauFailure::WriteFailed;
      case updater::PackageFetch::ServerAnswer: break;
    }
    return TauFailure::ServerError;
  }

  // The failure decided on the way to this end, or the one its outcome says.
  TauFailure FailureFor(TauOutcome outcome) const {
    switch (outcome) {
      case TauOutcome::None:
      case TauOutcome::Upgraded:
      case TauOutcome::CheckedOnly:
      case TauOutcome::NotNewer: return TauFailure::None;
      default: break;
    }
    if (failure != TauFailure::None) return failure;
    switch (outcome) {
      case TauOutcome::Unreachable: return TauFailure::Unreachable;
      case TauOutcome::InfoFileMissing: return TauFailure::InfoMissing;
      case TauOutcome::InfoFileRefused: return TauFailure::InfoRefused;
      case TauOutcome::Abandoned: return TauFailure::Declined;
      default: return TauFailure::ServerError;
    }
  }

  // Every check and upgrade ends here, on the UI thread.
  void End(TauOutcome outcome, std::wstring detail) {
    if (phase == Phase::Idle) return;  // ended already, from a callback of this end
    auto token = alive;
    if (phase == Phase::Downloading && outcome != TauOutcome::Upgraded) {
      for (std::size_t i = index; i < self.packageResults_.size(); ++i) {
        auto& result = self.packageResults_[i];
        if (result.State != TauPackageState::Failed) continue;
        if (i == index && result.Detail == L"not downloaded") result.Detail = detail;
        RemoveUnverified(result);
      }
    }
    if (windowOpen) {
      windowOpen = false;
      // An Abort from inside the window's closing is this same end.
      bool wasEnding = ending;
      ending = true;
      View().DownloadClosed();
      if (!*token) return;
      ending = wasEnding;
    }
    phase = Phase::Idle;
    self.inUpgrade_ = false;
    Wipe(login);
    haveLogin = false;
    Wipe(proxyLogin);
    haveProxyLogin = false;
    self.lastOutcome_ = outcome;
    self.lastFailure_ = FailureFor(outcome);
    failure = TauFailure::None;
    self.lastError_ = std::move(detail);
    LogLine(L"agent " + self.Name() + L": " + OutcomeText(outcome) +
            (self.lastError_.empty() ? L"" : L": " + UrlForLog(self.lastError_)));
    if (self.OnFinished) self.OnFinished(&self, outcome, self.lastError_);
  }
};

const std::vector<updater::TrustedKey>& TauAutoUpgrader::TrustedKeys() const { return impl_->keys; }

TauAutoUpgrader::TauAutoUpgrader(ui::Component* AOwner, std::shared_ptr<updater::Platform> platform)
    : ui::Component(AOwner), impl_(std::make_unique<Impl>(*this, std::move(platform))) {
  ServerHost = Utf8ToWide(dist::kHost);
  DistPublicKey = Utf8ToWide(dist::kPublicKeyHex);
  DistPublicKeyNext = Utf8ToWide(dist::kNextPublicKeyHex);
  RootPublicKey = Utf8ToWide(dist::kRootPublicKeyHex);
  RootPublicKeyNext = Utf8ToWide(dist::kNextRootPublicKeyHex);
  // A check of its own, once the program processes messages, if so set.
  impl_->dispatcher->Post([this] {
    if (AutoCheck) CheckUpdate();
  });
}

TauAutoUpgrader::~TauAutoUpgrader() {
  *impl_->alive = false;
  ++impl_->generation;
  if (impl_->control) impl_->control->Cancel();
  impl_->worker.Stop();
  Wipe(impl_->login);
  Wipe(impl_->proxyLogin);
}

void TauAutoUpgrader::CheckUpdate() {
  if (impl_->phase != Impl::Phase::Idle) return;
  impl_->View();
  impl_->Check();
}

bool TauAutoUpgrader::DownloadChecked() {
  if (impl_->phase != Impl::Phase::Idle || lastOutcome_ != TauOutcome::CheckedOnly) return false;
  impl_->View();
  lastOutcome_ = TauOutcome::None;
  lastFailure_ = TauFailure::None;
  lastError_.clear();
  packageResults_.clear();
  impl_->loginAttempts = 0;
  impl_->proxyAttempts = 0;
  impl_->BeginDownload();
  return true;
}

void TauAutoUpgrader::Abort() {
  if (impl_->phase == Impl::Phase::Idle || impl_->ending) return;
  // The worker may take a moment to stop; its result is dropped and its
  // temporary file removed. It is joined before the next job starts.
  ++impl_->generation;
  impl_->transferRunning = false;
  if (impl_->control) impl_->control->Cancel();
  impl_->End(TauOutcome::Abandoned, L"abandoned");
}

bool TauAutoUpgrader::Busy() const noexcept {
  return impl_->transferRunning || impl_->phase == Impl::Phase::Downloading;
}

std::int64_t updater::Platform::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void TauAutoUpgrader::SetView(std::unique_ptr<updater::UpgradeView> view) { view_ = std::move(view); }

}  // namespace tovi

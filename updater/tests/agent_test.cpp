// The agent against a scripted server: what it ends in, whether its end event
// is raised, what it showed, and the files it leaves in the folder. The
// message queue is pumped by the test, so the answer of a check is processed
// only when the test lets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <unistd.h>

#include "base/run_log.h"
#include "updater/auAutoUpgrader.h"
#include "updater/transfer.h"
#include "updater/tests/fake_platform.h"
#include "updater/tests/recording_view.h"
#include "trust/tests/test_keys.h"

namespace tovi {
namespace {

using updater::testing::FakePlatform;
using updater::testing::RecordingView;
using updater::testing::Route;
using updater::testing::Sha256Hex;
using Files = std::vector<std::string>;
using Log = std::vector<std::string>;

const std::string kServer = "https://dist.test:8443";
const std::string kInfo = kServer + "/app/tovi/tovi.inf";
const std::string kPackage = kServer + "/app/tovi/tovi.zip";

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class Agent : public ::testing::Test {
 public:
  Agent() {
    auto& t = updater::Timing();
    t.busyBackoff = std::chrono::milliseconds(10);
    t.infoDeadline = std::chrono::milliseconds(1500);
    t.stallWindow = std::chrono::milliseconds(300);
    t.stallMinBytes = 1024;
  }
  ~Agent() override { updater::Timing() = updater::TransferTiming{}; }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::string package = RandomBytes(1024 * 1024 + 123, 1);
  Log log;
  std::unique_ptr<TauAutoUpgrader> agent;
  int endEvents = 0;
  bool finished = false;
  bool gap = false;

  std::string InfoText(const std::string& version, const std::string& packageLines = "") {
    std::string text = "tovi-inf: 2\n" + platform->Stamp() + "version: " + version + "\nmethod: download-only\n";
    text += packageLines.empty()
                ? "package: " + kPackage + " " + std::to_string(package.size()) + " " + Sha256Hex(package) + "\n"
                : packageLines;
    return platform->Sign(text + "notes: 企业浏览器版本升级记录\n");
  }

  void Publish(const std::string& version, Route packageRoute = {}) {
    Route info;
    info.body = InfoText(version);
    platform->SetRoute(kInfo, info);
    if (packageRoute.body.empty()) packageRoute.body = package;
    platform->SetRoute(kPackage, packageRoute);
  }

  void MakeAgent(RecordingView::Answers answers = {}) {
    agent = std::make_unique<TauAutoUpgrader>(nullptr, platform);
    agent->ServerHost = L"dist.test:8443";
    agent->InfoFileURL = L"/app/tovi/tovi.inf";
    agent->DistPublicKey = platform->PublicKeyHex();
    agent->ShowMessages = mConnLost | mLostFile | mPasswordRequest;
    agent->DownloadDir = platform->Folder();
    agent->VersionNumber = L"0.0.0";
    agent->OnEndUpgrade = [this](ui::Object*) {
      ++endEvents;
      log.push_back("END");
      EXPECT_TRUE(agent->Busy());
      EXPECT_TRUE(agent->HasUpgraded());
    };
    agent->OnFinished = [this](TauAutoUpgrader*, TauOutcome, const std::wstring&) { finished = true; };
    agent->SetView(std::make_unique<RecordingView>(log, answers, [this] { CheckNoGap(); }));
  }

  void CheckNoGap() {
    if (!finished && !agent->InUpgrade() && !agent->Busy()) gap = true;
  }

  TauOutcome Run() {
    agent->CheckUpdate();
    EXPECT_TRUE(agent->InUpgrade());
    EXPECT_TRUE(platform->PumpUntil([this] { return finished; }, 30000, [this] { CheckNoGap(); }));
    EXPECT_FALSE(gap) << "InUpgrade and Busy were both false before the end";
    EXPECT_FALSE(agent->InUpgrade());
    EXPECT_FALSE(agent->Busy());
    return agent->LastOutcome();
  }
};

TEST_F(Agent, ANewerVersionIsDownloadedVerifiedAndEnds) {
  Publish("1.0.3");
  MakeAgent();
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  EXPECT_EQ(log, (Log{"started 1 " + std::to_string(package.size()), "file 0 tovi.zip", "finished", "END"}));
  EXPECT_EQ(platform->FolderFiles(), Files{"tovi.zip"});
  ASSERT_EQ(agent->PackageResults().size(), 1u);
  const TauPackageResult& result = agent->PackageResults()[0];
  EXPECT_EQ(result.State, TauPackageState::Verified);
  EXPECT_EQ(result.Name, L"tovi.zip");
  EXPECT_EQ(result.Path, platform->Folder() + L"tovi.zip");
  EXPECT_EQ(result.Size, package.size());
  EXPECT_EQ(updater::EncodeHex(result.Sha256.data(), 32), Sha256Hex(package));
  EXPECT_TRUE(platform->ReadFile("tovi.zip") == package);
  EXPECT_EQ(agent->RemoteVersionNumber(), L"1.0.3");
  EXPECT_EQ(agent->ReleaseNotes(), L"企业浏览器版本升级记录");
  auto* view = static_cast<RecordingView*>(agent->View());
  EXPECT_GE(view->progressCount, 1);
  EXPECT_EQ(view->lastProgress.allDone, static_cast<std::int64_t>(package.size()));
}

TEST_F(Agent, AVersionNotNewerEndsTheCheckWithoutDownload) {
  Publish("1.0.1");
  MakeAgent();
  agent->VersionNumber = L"1.0.1";
  EXPECT_EQ(Run(), TauOutcome::NotNewer);
  EXPECT_EQ(log, Log{});
  EXPECT_EQ(platform->FolderFiles(), Files{});
  EXPECT_EQ(platform->Requests().size(), 1u);
}

// A newer release held back (a staged rollout, a pin) ends as not newer,
// before any package is asked for; one let through downloads as always.
TEST_F(Agent, AReleaseHeldBackEndsNotNewerWithoutDownload) {
  Publish("1.0.3");
  MakeAgent();
  std::string asked;
  agent->HoldBack = [&](const updater::InfoFile& release) -> std::wstring {
    asked = release.versionText;
    return L"nothing newer for this machine: not in the rollout yet";
  };
  EXPECT_EQ(Run(), TauOutcome::NotNewer);
  EXPECT_EQ(asked, "1.0.3");
  EXPECT_EQ(agent->LastFailure(), TauFailure::None);
  EXPECT_EQ(agent->LastError(), L"nothing newer for this machine: not in the rollout yet");
  EXPECT_EQ(log, Log{});
  EXPECT_EQ(platform->FolderFiles(), Files{});
  EXPECT_EQ(platform->Requests().size(), 1u);

  finished = false;
  agent->HoldBack = [](const updater::InfoFile&) { return std::wstring(); };
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  EXPECT_EQ(platform->FolderFiles(), Files{"tovi.zip"});
}

TEST_F(Agent, VersionOnlyAndWhatIsSetBeforeTheAnswerCounts) {
  Publish("1.0.3");
  MakeAgent();
  agent->VersionNumber = L"2.0";
  agent->CheckVersionOnly = true;
  EXPECT_EQ(Run(), TauOutcome::NotNewer);

  // Started as version-only from a current version; turned into a download
  // from 0.0.0 before the answer is processed.
  finished = false;
  agent->CheckVersionOnly = true;
  agent->CheckUpdate();
  agent->VersionNumber = L"0.0.0";
  agent->CheckVersionOnly = false;
  agent->SetInUpgrade(true);
  agent->SetHasUpgraded(false);
  EXPECT_TRUE(platform->PumpUntil([this] { return finished; }));
  EXPECT_EQ(agent->LastOutcome(), TauOutcome::Upgraded);
  EXPECT_EQ(endEvents, 1);
  EXPECT_EQ(platform->FolderFiles(), Files{"tovi.zip"});

  finished = false;
  agent->CheckVersionOnly = true;
  EXPECT_EQ(Run(), TauOutcome::CheckedOnly);
  EXPECT_EQ(endEvents, 1);
}

// The release judged is the release downloaded: its file is fetched once,
// and below the version floor only a signed downgrade is taken.
TEST_F(Agent, ACheckedReleaseIsDownloadedWithoutFetchingItsFileAgain) {
  Publish("1.0.3");
  MakeAgent();
  EXPECT_FALSE(agent->DownloadChecked());  // nothing checked yet
  agent->CheckVersionOnly = true;
  EXPECT_EQ(Run(), TauOutcome::CheckedOnly);
  ASSERT_EQ(platform->Requests().size(), 1u);
  // The server changes its file meanwhile: what was judged is what comes.
  Route changed;
  changed.body = InfoText("9.9.9");
  platform->SetRoute(kInfo, changed);
  finished = false;
  ASSERT_TRUE(agent->DownloadChecked());
  EXPECT_TRUE(platform->PumpUntil([this] { return finished; }, 30000));
  EXPECT_EQ(agent->LastOutcome(), TauOutcome::Upgraded);
  EXPECT_EQ(endEvents, 1);
  EXPECT_EQ(agent->RemoteVersionNumber(), L"1.0.3");
  std::size_t infoRequests = 0;
  for (const auto& r : platform->Requests()) infoRequests += r.url == kInfo;
  EXPECT_EQ(infoRequests, 1u);
  EXPECT_FALSE(agent->DownloadChecked());  // once

  struct {
    const char* floor;
    const char* downgrade;  // the file's line, or none
    TauOutcome outcome;
  } cases[] = {
      {"1.0.3", nullptr, TauOutcome::CheckedOnly},
      {"1.0.4", nullptr, TauOutcome::InfoFileRefused},
      {"1.0.4", "1.0.4", TauOutcome::CheckedOnly},
      {"1.0.5", "1.0.4", TauOutcome::InfoFileRefused},
  };
  for (const auto& c : cases) {
    std::string text = "tovi-inf: 2\n" + platform->Stamp() + "version: 1.0.3\n" +
                       (c.downgrade ? std::string("downgrade: ") + c.downgrade + "\n" : std::string()) +
                       "method: download-only\npackage: " + kPackage + " " + std::to_string(package.size()) + " " +
                       Sha256Hex(package) + "\n";
    Route info;
    info.body = platform->Sign(text);
    platform->SetRoute(kInfo, info);
    agent->AcceptedVersion = updater::ParseVersion(std::string_view(c.floor)) ? Utf8ToWide(c.floor) : L"";
    finished = false;
    EXPECT_EQ(Run(), c.outcome) << c.floor << " " << (c.downgrade ? c.downgrade : "-");
    if (c.outcome == TauOutcome::InfoFileRefused) {
      EXPECT_EQ(agent->LastInfoRefusal(), updater::InfoRefusal::BelowFloor);
      EXPECT_EQ(agent->LastFailure(), TauFailure::ReleaseStale);
      EXPECT_NE(agent->LastError().find(Utf8ToWide(c.floor)), std::wstring::npos) << agent->LastError();
    }
  }
}

TEST_F(Agent, ASecondCheckWhileATransferRunsStartsNothing) {
  Route stalled;
  stalled.stall = true;
  Publish("1.0.3", stalled);
  MakeAgent();
  agent->CheckUpdate();
  agent->CheckUpdate();
  ASSERT_TRUE(platform->PumpUntil([this] { return log.size() >= 2; }));
  ASSERT_TRUE(platform->WaitForStall());
  platform->Pump();
  agent->CheckUpdate();
  EXPECT_TRUE(agent->Busy());
  auto requests = platform->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, kInfo);
  EXPECT_EQ(requests[1].url, kPackage);

  // Abort mid-download: nothing under the package's name (an older file
  // there is not this run's), no end event, both flags false at once.
  platform->WriteFile("tovi.zip", "older package");
  agent->Abort();
  EXPECT_FALSE(agent->InUpgrade());
  EXPECT_FALSE(agent->Busy());
  EXPECT_EQ(agent->LastOutcome(), TauOutcome::Abandoned);
  EXPECT_EQ(log.back(), "closed");
  ASSERT_EQ(agent->PackageResults().size(), 1u);
  EXPECT_EQ(agent->PackageResults()[0].State, TauPackageState::Failed);
  agent.reset();  // joins the worker, which removes its temporary file
  EXPECT_EQ(platform->FolderFiles(), Files{});
  EXPECT_EQ(endEvents, 0);
}

struct Case {
  const char* name;
  std::function<void(Agent&, Route& info, Route& pkg)> setup;
  RecordingView::Answers answers;
  TauOutcome outcome;
  Log log;          // "*" stands for whatever started the download window
  Files files;      // left in the folder; "old": an older tovi.zip is there before
  int requests = -1;  // -1: not checked
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Cases : public Agent, public ::testing::WithParamInterface<Case> {};

TEST_P(Cases, EndAsExpected) {
  const Case& c = GetParam();
  Route info, pkg;
  pkg.body = package;
  c.setup(*this, info, pkg);
  if (info.body.empty() && info.status == 200) info.body = InfoText("1.0.3");
  platform->SetRoute(kInfo, info);
  platform->SetRoute(kPackage, pkg);
  bool old = std::find(c.files.begin(), c.files.end(), "old") != c.files.end();
  if (old) platform->WriteFile("tovi.zip", "older package");
  // A package counts only when verified in this run: then it is under its
  // name; otherwise nothing is, whatever was there before.
  bool started = std::find(c.log.begin(), c.log.end(), "*") != c.log.end();
  bool verified = c.outcome == TauOutcome::Upgraded;
  bool skipped = verified && std::find(c.log.begin(), c.log.end(), "lostfile") != c.log.end();
  verified = verified && !skipped;
  MakeAgent(c.answers);
  EXPECT_EQ(Run(), c.outcome) << WideToUtf8(agent->LastError());
  Log expected = c.log;
  for (auto& e : expected) {
    if (e == "*") e = "started 1 " + std::to_string(package.size());
  }
  EXPECT_EQ(log, expected);
  EXPECT_EQ(endEvents, c.outcome == TauOutcome::Upgraded ? 1 : 0);
  EXPECT_EQ(agent->HasUpgraded(), c.outcome == TauOutcome::Upgraded);
  if (c.outcome != TauOutcome::Upgraded && c.outcome != TauOutcome::NotNewer) {
    EXPECT_FALSE(agent->LastError().empty());
  }
  Files files = c.files;
  files.erase(std::remove(files.begin(), files.end(), std::string("old")), files.end());
  if (!started && old) files.push_back("tovi.zip");
  EXPECT_EQ(platform->FolderFiles(), files);
  if (verified) {
    EXPECT_TRUE(platform->ReadFile("tovi.zip") == package);
  }
  if (started) {
    ASSERT_EQ(agent->PackageResults().size(), 1u);
    const TauPackageResult& result = agent->PackageResults()[0];
    EXPECT_EQ(result.State, verified  ? TauPackageState::Verified
                            : skipped ? TauPackageState::Skipped
                                      : TauPackageState::Failed);
    EXPECT_EQ(result.Path.empty(), !verified);
    EXPECT_EQ(result.Detail.empty(), verified);
  } else {
    EXPECT_TRUE(agent->PackageResults().empty());
  }
  if (c.requests >= 0) {
    EXPECT_EQ(static_cast<int>(platform->Requests().size()), c.requests);
  }
}

const Log kDone{"*", "file 0 tovi.zip", "finished", "END"};

INSTANTIATE_TEST_SUITE_P(
    Agent, Cases,
    ::testing::Values(
        Case{"InfoFileMissing", [](Agent&, Route& i, Route&) { i.status = 404; }, {}, TauOutcome::InfoFileMissing, {},
             {}},
        Case{"Unreachable", [](Agent&, Route& i, Route&) { i.openStatus = updater::NetStatus::Unreachable; }, {},
             TauOutcome::Unreachable, {}, {}},
        Case{"UntrustedCertificate", [](Agent&, Route& i, Route&) { i.openStatus = updater::NetStatus::Security; }, {},
             TauOutcome::Unreachable, {}, {}},
        Case{"ServerError", [](Agent&, Route& i, Route&) { i.status = 500; }, {}, TauOutcome::Failed, {}, {}},
        Case{"InfoFileCutShort",
             [](Agent& a, Route& i, Route&) {
               i.body = a.InfoText("1.0.3");
               i.dropAfter = {40};
             },
             {}, TauOutcome::Unreachable, {}, {}},
        Case{"BadSignature",
             [](Agent& a, Route& i, Route&) {
               i.body = a.InfoText("1.0.3");
               i.body.replace(i.body.find("1.0.3"), 5, "9.0.3");
             },
             {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"Unsigned",
             [](Agent& a, Route& i, Route&) {
               i.body = a.InfoText("1.0.3");
               i.body.erase(i.body.find("signature: "));
             },
             {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"PackageOnAnotherServer",
             [](Agent& a, Route& i, Route& p) {
               i.body = a.InfoText("1.0.3", "package: https://elsewhere.test/tovi.zip " + std::to_string(p.body.size()) +
                                                " " + Sha256Hex(p.body) + "\n");
             },
             {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"InfoRedirectToPlainHttp",
             [](Agent&, Route& i, Route&) {
               i.status = 302;
               i.location = "http://dist.test:8443/app/tovi/tovi.inf";
             },
             {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"WrongHashNotSkipped",
             [](Agent&, Route&, Route& p) { p.body[1000] ^= 1; },
             {},
             TauOutcome::Abandoned,
             {"*", "file 0 tovi.zip", "lostfile", "closed"},
             {"old"}},
        Case{"WrongHashSkippedStillEnds",
             [](Agent&, Route&, Route& p) { p.body[1000] ^= 1; },
             {true, true, {}, {}},
             TauOutcome::Upgraded,
             {"*", "file 0 tovi.zip", "lostfile", "finished", "END"},
             {"old"}},
        Case{"UnsavableSkipped",
             [](Agent& a, Route&, Route&) { a.platform->failCommit = true; },
             {true, true, {}, {}},
             TauOutcome::Upgraded,
             {"*", "file 0 tovi.zip", "lostfile", "finished", "END"},
             {"old"}},
        Case{"UnsavableNotSkipped",
             [](Agent& a, Route&, Route&) { a.platform->failCommit = true; },
             {},
             TauOutcome::Abandoned,
             {"*", "file 0 tovi.zip", "lostfile", "closed"},
             {"old"}},
        Case{"PackageMissing", [](Agent&, Route&, Route& p) { p.status = 404; }, {}, TauOutcome::Abandoned,
             {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}},
        Case{"ShortBodyWithWrongLength",
             [](Agent&, Route&, Route& p) { p.contentLength = 1000; }, {}, TauOutcome::Abandoned,
             {"*", "file 0 tovi.zip", "lostfile", "closed"}, {"old"}},
        Case{"MoreBytesThanPromised",
             [](Agent&, Route&, Route& p) {
               p.body += "x";
               p.contentLength = -1;
             },
             {}, TauOutcome::Abandoned, {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}},
        Case{"DroppedTwiceResumes", [](Agent&, Route&, Route& p) { p.dropAfter = {300000, 700000}; }, {},
             TauOutcome::Upgraded, kDone, {"tovi.zip"}, 4},
        Case{"BusyAnswersAreTriedAgain",
             [](Agent&, Route& i, Route& p) {
               i.busy = {503};
               p.busy = {429, 503};
             },
             {}, TauOutcome::Upgraded, kDone, {"tovi.zip"}, 2 + 3},
        Case{"BusyBeyondTheRetriesIsALostFile", [](Agent&, Route&, Route& p) { p.busy = {503, 503, 503, 503, 503}; },
             {}, TauOutcome::Abandoned, {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}, 1 + 4},
        Case{"BusyForAnHourIsALostFileAtOnce",
             [](Agent&, Route&, Route& p) {
               p.busy = {503};
               p.retryAfter = 3600;
             },
             {}, TauOutcome::Abandoned, {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}, 2},
        // No validator: the resume is spliced from another file, the hash
        // differs, and the whole file is fetched once more.
        Case{"SplicedResumeFetchedOnceMoreWhole",
             [](Agent&, Route&, Route& p) {
               p.dropAfter = {300000};
               p.changedOn = {1};
             },
             {}, TauOutcome::Upgraded, kDone, {"tovi.zip"}, 1 + 3},
        // With an ETag the resume asks If-Range: the server sends its new
        // file whole, no splice, and it is refused by its hash.
        Case{"ReplacedFileIsNotSpliced",
             [](Agent&, Route&, Route& p) {
               p.dropAfter = {300000};
               p.etag = "\"v1\"";
               p.changedOn = {1, 2, 3};
             },
             {}, TauOutcome::Abandoned, {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}, 1 + 2},
        // A byte every 20 ms: nothing waits for ever.
        Case{"InfoFileTrickledIsAskedAgain", [](Agent&, Route& i, Route&) { i.trickleRequests = 1; }, {},
             TauOutcome::Upgraded, kDone, {"tovi.zip"}, 3},
        Case{"InfoFileAlwaysTrickledIsUnreachable", [](Agent&, Route& i, Route&) { i.trickleRequests = 2; }, {},
             TauOutcome::Unreachable, {}, {}, 2},
        Case{"StalledPackageResumed",
             [](Agent&, Route&, Route& p) {
               p.dropAfter = {300000};
               p.trickleRequests = 2;
             },
             {}, TauOutcome::Upgraded, kDone, {"tovi.zip"}, 4},
        // Each window just busy enough: the package's deadline ends it, as
        // a lost connection, however often it would resume.
        Case{"PackagePastItsDeadlineIsLost",
             [](Agent&, Route&, Route& p) {
               p.trickleRequests = 1000;
               auto& timing = updater::Timing();
               timing.stallMinBytes = 1;
               timing.deadlineAllowance = std::chrono::milliseconds(800);
               timing.minAverageRate = std::int64_t{1} << 40;
             },
             {}, TauOutcome::Failed, {"*", "file 0 tovi.zip", "connlost", "closed"}, {"old"}, 2},
        Case{"CompleteBodyEndingInAResetIsComplete", [](Agent&, Route&, Route& p) { p.brokenEnd = true; }, {},
             TauOutcome::Upgraded, kDone, {"tovi.zip"}, 2},
        Case{"ServerIgnoringRangeGetsAFreshDownload",
             [](Agent&, Route&, Route& p) {
               p.dropAfter = {300000};
               p.ignoreRange = true;
             },
             {}, TauOutcome::Upgraded, kDone, {"tovi.zip"}, 3},
        // SHA-256 gone when a fresh download starts: an error, not a crash.
        Case{"NoHashForTheFreshDownload",
             [](Agent& a, Route&, Route& p) {
               p.dropAfter = {300000};
               p.ignoreRange = true;
               a.platform->sha256Left = 2;  // the key's id, then the first download
             },
             {}, TauOutcome::Abandoned, {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}, 3},
        Case{"DroppedAndNeverBack",
             [](Agent&, Route&, Route& p) {
               p.dropAfter = {300000};
               p.unreachableFrom = 1;
             },
             {}, TauOutcome::Failed, {"*", "file 0 tovi.zip", "connlost", "closed"}, {"old"}, 2 + 3},
        Case{"PackageRedirectToAnotherHostRefused",
             [](Agent&, Route&, Route& p) {
               p.status = 302;
               p.location = "https://elsewhere.test/tovi.zip";
             },
             {}, TauOutcome::Abandoned, {"*", "file 0 tovi.zip", "lostfile", "closed"}, {}},
        Case{"LoginAskedAndGiven",
             [](Agent&, Route&, Route& p) {
               p.user = "admin";
               p.password = "s3cret";
             },
             {true, false, {{L"admin", L"wrong"}, {L"admin", L"s3cret"}}, {}},
             TauOutcome::Upgraded,
             {"*", "file 0 tovi.zip", "login 1", "login 2", "finished", "END"},
             {"tovi.zip"}},
        // A proxy that asks is not the server: its own question, its own
        // login given as the proxy's, with the same three tries.
        Case{"ProxyLoginAskedAndGiven",
             [](Agent&, Route& i, Route& p) {
               i.proxyUser = p.proxyUser = "corp";
               i.proxyPassword = p.proxyPassword = "pr0xy";
             },
             {true, false, {}, {{L"corp", L"wrong"}, {L"corp", L"pr0xy"}}},
             TauOutcome::Upgraded,
             {"proxylogin 1 proxy.test:3128", "proxylogin 2 proxy.test:3128", "*", "file 0 tovi.zip", "finished",
              "END"},
             {"tovi.zip"}},
        Case{"ProxyLoginRefusedThreeTimes",
             [](Agent&, Route& i, Route&) {
               i.proxyUser = "corp";
               i.proxyPassword = "pr0xy";
             },
             {true, false, {}, {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}}},
             TauOutcome::Failed,
             {"proxylogin 1 proxy.test:3128", "proxylogin 2 proxy.test:3128", "proxylogin 3 proxy.test:3128"},
             {}},
        Case{"LoginCancelled",
             [](Agent&, Route& i, Route&) {
               i.user = "admin";
               i.password = "s3cret";
             },
             {}, TauOutcome::Abandoned, {"login 1"}, {}},
        Case{"LoginRefusedThreeTimes",
             [](Agent&, Route& i, Route&) {
               i.user = "admin";
               i.password = "s3cret";
             },
             {true, false, {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}, {L"admin", L"s3cret"}}, {}},
             TauOutcome::Failed, {"login 1", "login 2", "login 3"}, {}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Two packages, the second one refused and skipped: the program is told
// which one it may open, from the end event on.
TEST_F(Agent, EachPackageReportsItsOwnOutcome) {
  const std::string kSecond = kServer + "/app/tovi/bin.zip";
  std::string second = RandomBytes(5000, 2);
  Route info;
  info.body = InfoText("1.0.3", "package: " + kPackage + " " + std::to_string(package.size()) + " " +
                                    Sha256Hex(package) + "\npackage: " + kSecond + " " +
                                    std::to_string(second.size()) + " " + Sha256Hex(second) + "\n");
  platform->SetRoute(kInfo, info);
  Route first, other;
  first.body = package;
  other.body = second;
  other.body[10] ^= 1;
  platform->SetRoute(kPackage, first);
  platform->SetRoute(kSecond, other);
  platform->WriteFile("bin.zip", "planted");
  MakeAgent({true, true, {}, {}});
  std::vector<TauPackageState> atEnd;
  agent->OnEndUpgrade = [this, &atEnd](ui::Object*) {
    for (const auto& r : agent->PackageResults()) atEnd.push_back(r.State);
  };
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  EXPECT_EQ(atEnd, (std::vector<TauPackageState>{TauPackageState::Verified, TauPackageState::Skipped}));
  const auto& results = agent->PackageResults();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].Name, L"bin.zip");
  EXPECT_EQ(results[1].Size, second.size());
  EXPECT_TRUE(results[1].Path.empty());
  EXPECT_NE(results[1].Detail.find(L"SHA-256"), std::wstring::npos);
  EXPECT_EQ(platform->FolderFiles(), Files{"tovi.zip"});

  // A later check that ends before any download starts reports nothing.
  finished = false;
  agent->VersionNumber = L"1.0.3";
  EXPECT_EQ(Run(), TauOutcome::NotNewer);
  EXPECT_TRUE(agent->PackageResults().empty());
}

TEST_F(Agent, ResumesAskIfRangeAndRetryAfterIsHonoured) {
  Route info;
  info.busy = {503};
  info.retryAfter = 1;
  info.body = InfoText("1.0.3");
  platform->SetRoute(kInfo, info);
  Route pkg;
  pkg.body = package;
  pkg.etag = "\"abc\"";
  pkg.dropAfter = {300000};
  platform->SetRoute(kPackage, pkg);
  MakeAgent();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  auto requests = platform->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].from, 300000);
  EXPECT_EQ(requests[3].ifRange, "\"abc\"");
  EXPECT_EQ(requests[3].status, 206);
}

TEST_F(Agent, FreedByItsOwnEndEventIsNotTouchedAfterwards) {
  Publish("1.0.3");
  MakeAgent();
  agent->OnEndUpgrade = [this](ui::Object*) { agent.reset(); };
  agent->CheckUpdate();
  EXPECT_TRUE(platform->PumpUntil([this] { return !agent; }));
  EXPECT_EQ(platform->FolderFiles(), Files{"tovi.zip"});
}

TEST_F(Agent, AnErrorInTheEndEventIsSwallowed) {
  Publish("1.0.3");
  MakeAgent();
  agent->OnEndUpgrade = [this](ui::Object*) {
    ++endEvents;
    throw std::runtime_error("extraction failed");
  };
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  EXPECT_EQ(endEvents, 1);
}

// Whether a signed file is current and for this package: each refusal with
// its kind, the exit code it maps to and a line in the run's log.
TEST_F(Agent, ReplayedExpiredForeignAndUnknownReleasesAreRefused) {
  using updater::InfoRefusal;
  const std::int64_t day = 86400, now = platform->now;
  FakePlatform other;  // a second key: the next one, or one nobody trusts
  struct ReplayCase {
    const char* name;
    const char* forText;
    std::int64_t published, expires;  // from now
    std::optional<std::int64_t> accepted;
    const char* version;
    bool signedByOther, otherIsNext, currentKeyIdOnOther, format1;
    TauOutcome outcome;
    InfoRefusal kind;
  } cases[] = {
      {"current", "tovi browser", -day, 180 * day, {}, "1.0.3", false, false, false, false, TauOutcome::Upgraded,
       InfoRefusal::None},
      {"expired", "tovi browser", -200 * day, -1, {}, "1.0.3", false, false, false, false, TauOutcome::InfoFileRefused,
       InfoRefusal::Expired},
      {"older stamp", "tovi browser", -2 * day, 180 * day, -day, "1.0.4", false, false, false, false,
       TauOutcome::InfoFileRefused, InfoRefusal::Older},
      {"same stamp", "tovi browser", -day, 180 * day, -day, "1.0.3", false, false, false, false, TauOutcome::Upgraded,
       InfoRefusal::None},
      {"newer stamp, lower version", "tovi browser", -day, 180 * day, -10 * day, "0.9", false, false, false, false,
       TauOutcome::Upgraded, InfoRefusal::None},
      {"for the runtime", "tovi runtime", -day, 180 * day, {}, "1.0.3", false, false, false, false,
       TauOutcome::InfoFileRefused, InfoRefusal::WrongPackage},
      {"for another product", "other browser", -day, 180 * day, {}, "1.0.3", false, false, false, false,
       TauOutcome::InfoFileRefused, InfoRefusal::WrongPackage},
      {"unknown key", "tovi browser", -day, 180 * day, {}, "1.0.3", true, false, false, false,
       TauOutcome::InfoFileRefused, InfoRefusal::UnknownKey},
      {"the next key", "tovi browser", -day, 180 * day, {}, "1.0.3", true, true, false, false, TauOutcome::Upgraded,
       InfoRefusal::None},
      {"current key's id, other's signature", "tovi browser", -day, 180 * day, {}, "1.0.3", true, false, true, false,
       TauOutcome::InfoFileRefused, InfoRefusal::BadSignature},
      {"published within the clock skew", "tovi browser", 3600, 180 * day, {}, "1.0.3", false, false, false, false,
       TauOutcome::Upgraded, InfoRefusal::None},
      {"published two days ahead", "tovi browser", 2 * day, 180 * day, {}, "1.0.3", false, false, false, false,
       TauOutcome::InfoFileRefused, InfoRefusal::FromFuture},
      {"format 1", "", 0, 0, {}, "1.0.3", false, false, false, true, TauOutcome::InfoFileRefused,
       InfoRefusal::Unstamped},
  };
  const std::filesystem::path logPath = std::filesystem::path(platform->folder) / "run.log";
  ASSERT_TRUE(TheRunLog().Open(logPath));
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FakePlatform& signer = c.signedByOther ? other : *platform;
    std::string text = "tovi-inf: 1\n";
    if (!c.format1) {
      std::string keyId = c.currentKeyIdOnOther ? platform->KeyIdHex() : signer.KeyIdHex();
      text = "tovi-inf: 2\nkey: " + keyId + "\nfor: " + c.forText + "\npublished: " +
             updater::FormatUtcTime(now + c.published) + "\nexpires: " + updater::FormatUtcTime(now + c.expires) + "\n";
    }
    text += std::string("version: ") + c.version + "\nmethod: download-only\npackage: " + kPackage + " " +
            std::to_string(package.size()) + " " + Sha256Hex(package) + "\n";
    Route info, pkg;
    info.body = signer.Sign(text);
    pkg.body = package;
    platform->SetRoute(kInfo, info);
    platform->SetRoute(kPackage, pkg);
    finished = false;
    std::filesystem::remove(std::filesystem::path(platform->folder) / "tovi.zip");
    MakeAgent();
    if (c.otherIsNext) agent->DistPublicKeyNext = other.PublicKeyHex();
    if (c.accepted) agent->AcceptedPublished = Utf8ToWide(updater::FormatUtcTime(now + *c.accepted));
    EXPECT_EQ(Run(), c.outcome) << WideToUtf8(agent->LastError());
    EXPECT_EQ(agent->LastInfoRefusal(), c.kind);
    if (c.kind == InfoRefusal::None) {
      EXPECT_EQ(agent->RemotePublished(), Utf8ToWide(updater::FormatUtcTime(now + c.published)));
      EXPECT_EQ(agent->RemoteVersionNumber(), Utf8ToWide(c.version));
      continue;
    }
    bool stale = c.kind == InfoRefusal::Expired || c.kind == InfoRefusal::Older;
    EXPECT_EQ(ExitCodeOfInfoRefusal(c.kind), stale ? ExitCode::ReleaseStale : ExitCode::InfoRefused);
    std::ifstream in(logPath);
    std::stringstream logText;
    logText << in.rdbuf();
    EXPECT_NE(logText.str().find("information file refused (" + WideToUtf8(updater::InfoRefusalName(c.kind)) + ")"),
              std::string::npos)
        << logText.str();
    EXPECT_EQ(agent->LastFailure(), stale ? TauFailure::ReleaseStale : TauFailure::InfoRefused);
    EXPECT_EQ(platform->FolderFiles(), Files{"run.log"});
    if (c.kind == InfoRefusal::UnknownKey) {
      EXPECT_NE(WideToUtf8(agent->LastError()).find(other.KeyIdHex()), std::string::npos);
    }
  }
  TheRunLog().Close();
  // What a person reads: the expired file asks for a renewal, the unknown key is named.
  EXPECT_NE(updater::JudgeRelease(*updater::ParseInfoFile(other.Sign("tovi-inf: 2\n" + other.Stamp() +
                                                                     "version: 1\nmethod: download-only\npackage: " +
                                                                     kPackage + " 1 " + Sha256Hex("x") + "\n"),
                                                          *updater::ParseHttpsUrl(kInfo, false))
                                       .file,
                                   {"tovi", "browser", {}, {}}, now + 181 * day)
                .why.find("renew"),
            std::string::npos);
}

TEST_F(Agent, WithoutAKeyOrWithAnotherKeyEveryInformationFileIsRefused) {
  Publish("1.0.3");
  MakeAgent();
  agent->DistPublicKey.clear();
  EXPECT_EQ(Run(), TauOutcome::InfoFileRefused);
  EXPECT_TRUE(platform->Requests().empty());
  FakePlatform other;
  finished = false;
  agent->DistPublicKey = other.PublicKeyHex();
  EXPECT_EQ(Run(), TauOutcome::InfoFileRefused);
  EXPECT_EQ(platform->FolderFiles(), Files{});
}

// What administrators read afterwards: each request with its status, a
// resume with what broke, the verification, the end; never the password
// given at the login.
TEST_F(Agent, TheRunLogTellsRequestsResumesAndVerification) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tovi-agent-log-" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(TheRunLog().Open(path));
  Route info, pkg;
  info.body = InfoText("1.0.3");
  info.user = "admin";
  info.password = "s3cret";
  pkg.body = package;
  pkg.user = "admin";
  pkg.password = "s3cret";
  pkg.dropAfter = {300000};
  platform->SetRoute(kInfo, info);
  platform->SetRoute(kPackage, pkg);
  MakeAgent({true, false, {{L"admin", L"s3cret"}}, {}});
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  TheRunLog().Close();
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  for (const std::string& line : std::vector<std::string>{
           std::string("GET ") + kInfo + ": HTTP 401",
           std::string("GET ") + kInfo + ": HTTP 200",
           "information file " + kInfo + ": ",
           std::string("signature verified, version 1.0.3"),
           std::string("GET ") + kPackage + ": HTTP 200",
           "package " + kPackage + ": 300000 of " + std::to_string(package.size()) + " bytes, then ",
           std::string("; resuming"),
           std::string("GET ") + kPackage + " from byte 300000: HTTP 206",
           "package " + kPackage + ": " + std::to_string(package.size()) + " bytes, size and SHA-256 as signed",
           std::string("agent : every package in"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "no line with \"" << line << "\" in:\n" << text;
  }
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// Unattended (no question shown), the agent tells why it did not get the
// release, so that the program's exit code can.
TEST_F(Agent, UnattendedEachFailureSaysItsKind) {
  struct {
    const char* name;
    std::function<void(Agent&, Route& info, Route& pkg)> setup;
    TauFailure failure;
  } cases[] = {
      {"got it", [](Agent&, Route&, Route&) {}, TauFailure::None},
      {"unreachable", [](Agent&, Route& i, Route&) { i.openStatus = updater::NetStatus::Unreachable; },
       TauFailure::Unreachable},
      {"information file missing", [](Agent&, Route& i, Route&) { i.status = 404; }, TauFailure::InfoMissing},
      {"bad signature",
       [](Agent& a, Route& i, Route&) {
         i.body = a.InfoText("1.0.3");
         i.body.replace(i.body.find("1.0.3"), 5, "9.0.3");
       },
       TauFailure::InfoRefused},
      {"server error", [](Agent&, Route& i, Route&) { i.status = 500; }, TauFailure::ServerError},
      {"login asked",
       [](Agent&, Route& i, Route&) {
         i.user = "admin";
         i.password = "s3cret";
       },
       TauFailure::LoginNeeded},
      {"login asked for the package",
       [](Agent&, Route&, Route& p) {
         p.user = "admin";
         p.password = "s3cret";
       },
       TauFailure::LoginNeeded},
      {"package missing", [](Agent&, Route&, Route& p) { p.status = 404; }, TauFailure::PackageMissing},
      {"package not as signed", [](Agent&, Route&, Route& p) { p.body[10] ^= 1; }, TauFailure::PackageRefused},
      {"package cannot be kept", [](Agent& a, Route&, Route&) { a.platform->failCommit = true; },
       TauFailure::WriteFailed},
  };
  for (const auto& c : cases) {
    platform = std::make_shared<FakePlatform>();
    finished = false;
    Route info, pkg;
    info.body = InfoText("1.0.3");
    pkg.body = package;
    c.setup(*this, info, pkg);
    platform->SetRoute(kInfo, info);
    platform->SetRoute(kPackage, pkg);
    MakeAgent();
    agent->ShowMessages = 0;
    Run();
    EXPECT_EQ(agent->LastFailure(), c.failure) << c.name << ": " << WideToUtf8(agent->LastError());
    for (const std::string& shown : log) {
      EXPECT_TRUE(shown.rfind("login", 0) && shown.rfind("lostfile", 0) && shown.rfind("connlost", 0))
          << c.name << ": asked " << shown;
    }
    log.clear();
  }
}

TEST_F(Agent, WithoutWindowsAProxyLoginEndsSaying) {
  Route info;
  info.body = InfoText("1.0.3");
  info.proxyUser = "corp";
  info.proxyPassword = "pr0xy";
  platform->SetRoute(kInfo, info);
  MakeAgent();
  agent->ShowMessages = mConnLost | mLostFile;
  EXPECT_EQ(Run(), TauOutcome::Failed);
  EXPECT_NE(agent->LastError().find(L"the proxy asks for a login"), std::wstring::npos) << WideToUtf8(agent->LastError());
  EXPECT_EQ(log, Log{});
}

// The window's own callbacks may abandon: the end comes once, and nothing
// is shown or started after it.
TEST_F(Agent, AnAbortFromTheWindowsCallbacksEndsOnce) {
  for (std::string when : {"started", "closed"}) {
    Route pkg;
    if (when == "closed") pkg.status = 404;
    Publish("1.0.3", pkg);
    MakeAgent();
    log.clear();
    finished = false;
    int finishes = 0;
    bool aborted = false;
    agent->OnFinished = [&](TauAutoUpgrader*, TauOutcome, const std::wstring&) {
      ++finishes;
      finished = true;
    };
    agent->SetView(std::make_unique<RecordingView>(log, RecordingView::Answers{}, [&] {
      if (!aborted && !log.empty() && log.back().rfind(when, 0) == 0) {
        aborted = true;
        agent->Abort();
      }
    }));
    agent->CheckUpdate();
    ASSERT_TRUE(platform->PumpUntil([&] { return finished; })) << when;
    platform->PumpUntil([] { return false; }, 200);
    EXPECT_EQ(finishes, 1) << when;
    EXPECT_EQ(log.back(), "closed") << when;
    EXPECT_EQ(std::count(log.begin(), log.end(), "closed"), 1) << when;
    EXPECT_EQ(agent->LastOutcome(), TauOutcome::Abandoned) << when;
    EXPECT_EQ(platform->Requests().size(), when == "started" ? 1u : 2u) << when;
    agent.reset();
    platform = std::make_shared<FakePlatform>();
  }
}

TEST_F(Agent, AskUpgradeDeclinedAbandons) {
  Publish("1.0.3");
  MakeAgent({false, false, {}, {}});
  agent->ShowMessages = kAllShowMessages;
  EXPECT_EQ(Run(), TauOutcome::Abandoned);
  EXPECT_EQ(log, Log{"ask 1.0.3"});
}

// A direct agent on a site whose only way out is the proxy: with the
// fallback it tries the system's proxy once and gets the release through it;
// without, or when the proxy finds no server either, it ends unreachable.
TEST_F(Agent, NoDirectConnectionFallsBackToTheSystemsProxy) {
  struct {
    bool fallback, serverUp;
    TauOutcome outcome;
  } cases[] = {
      {true, true, TauOutcome::Upgraded},
      {false, true, TauOutcome::Unreachable},
      {true, false, TauOutcome::Unreachable},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.fallback ? "fallback" : "no fallback") + (c.serverUp ? "" : ", no server");
    platform = std::make_shared<FakePlatform>();
    platform->directUnreachable = true;
    Route down;
    down.openStatus = updater::NetStatus::Unreachable;
    if (c.serverUp) Publish("1.0.3");
    else platform->SetRoute(kInfo, down);
    MakeAgent();
    agent->Proxy.AccessType = atDirect;
    agent->Proxy.SystemProxyWhenNoDirect = c.fallback;
    finished = false;
    EXPECT_EQ(Run(), c.outcome) << what << ": " << WideToUtf8(agent->LastError());
    EXPECT_GE(platform->directConnections, 1) << what;
    if (c.serverUp && c.fallback) {
      EXPECT_TRUE(platform->ReadFile("tovi.zip") == package) << what;
      // The package too came through the proxy, and the direct way was tried once.
      EXPECT_EQ(platform->Requests().size(), 2u) << what;
    }
    if (!c.fallback) {
      EXPECT_EQ(platform->proxyConnections, 0) << what;
    }
    agent.reset();
  }
  // A proxied agent never goes direct.
  platform = std::make_shared<FakePlatform>();
  Publish("1.0.3");
  MakeAgent();
  agent->Proxy.SystemProxyWhenNoDirect = true;
  finished = false;
  EXPECT_EQ(Run(), TauOutcome::Upgraded);
  EXPECT_EQ(platform->directConnections, 0);
}

// A release in a folder ends as the same release on the server does, fault
// for fault: the checks are the server's, and the server is not asked.
TEST_F(Agent, AFolderSourceEndsAsTheServerWould) {
  struct {
    const char* name;
    bool infoThere, packageThere;
    std::function<void(std::string& info, std::string& pkg)> change;
  } cases[] = {
      {"sound", true, true, nullptr},
      {"info file missing", false, true, nullptr},
      {"package missing", true, false, nullptr},
      {"package tampered", true, true, [](std::string&, std::string& p) { p[p.size() / 2] ^= 1; }},
      {"package short", true, true, [](std::string&, std::string& p) { p.resize(p.size() - 1); }},
      {"info file tampered", true, true, [](std::string& i, std::string&) { i.replace(i.find("1.0.3"), 5, "9.0.3"); }},
  };
  for (const auto& c : cases) {
    TauOutcome outcomes[2];
    Files files[2];
    for (int fromFolder = 0; fromFolder < 2; ++fromFolder) {
      platform = std::make_shared<FakePlatform>();
      // InfoText signs with this platform's key.
      std::string info = InfoText("1.0.3"), pkg = package;
      if (c.change) c.change(info, pkg);
      std::string source = platform->folder + "/source";
      std::filesystem::create_directories(source);
      if (fromFolder) {
        if (c.infoThere) platform->WriteFile("source/tovi.inf", info);
        if (c.packageThere) platform->WriteFile("source/tovi.zip", pkg);
      } else {
        Route i, p;
        i.body = info;
        p.body = pkg;
        if (c.infoThere) platform->SetRoute(kInfo, i);
        if (c.packageThere) platform->SetRoute(kPackage, p);
      }
      MakeAgent({true, false, {}, {}});
      agent->DownloadDir = platform->Folder() + L"dl/";
      std::filesystem::create_directories(platform->folder + "/dl");
      if (fromFolder) agent->SourceFolder = Utf8ToWide(source);
      finished = false;
      outcomes[fromFolder] = Run();
      for (const auto& e : std::filesystem::directory_iterator(platform->folder + "/dl"))
        files[fromFolder].push_back(e.path().filename().string());
      if (fromFolder) {
        EXPECT_TRUE(platform->Requests().empty()) << c.name << ": the server was asked";
      }
      if (fromFolder && outcomes[1] == TauOutcome::Upgraded) {
        EXPECT_TRUE(platform->ReadFile("dl/tovi.zip") == package) << c.name;
      }
      agent.reset();
    }
    EXPECT_EQ(outcomes[1], outcomes[0]) << c.name;
    EXPECT_EQ(files[1], files[0]) << c.name;
    EXPECT_EQ(outcomes[1] == TauOutcome::Upgraded, std::string(c.name) == "sound") << c.name;
  }
}

// The machine's proxy policy replaces both of the agent's rules: no direct
// try first, no fallback of its own.
TEST_F(Agent, APolicyProxyRouteReplacesTheAgentsOwnRule) {
  struct {
    updater::ProxyRoute::Kind kind;
    int direct, proxied;
  } cases[] = {
      {updater::ProxyRoute::Kind::System, 0, 2},
      {updater::ProxyRoute::Kind::Direct, 2, 0},
  };
  for (const auto& c : cases) {
    platform = std::make_shared<FakePlatform>();
    Publish("1.0.3");
    MakeAgent();
    // The runtime agent's own rule: direct, then the system's proxy.
    agent->Proxy.AccessType = c.kind == updater::ProxyRoute::Kind::Direct ? atPreconfig : atDirect;
    agent->Proxy.SystemProxyWhenNoDirect = true;
    agent->Proxy.Route.kind = c.kind;
    finished = false;
    EXPECT_EQ(Run(), TauOutcome::Upgraded);
    EXPECT_EQ(platform->directConnections, c.direct);
    EXPECT_EQ(platform->proxyConnections, c.proxied);
    agent.reset();
  }
}

// A source folder of the machine's policy is tried before the server; the
// command line's folder stands alone.
TEST_F(Agent, ASourceFolderTriedFirstLeavesTheRestToTheServer) {
  for (bool thenServer : {true, false}) {
    platform = std::make_shared<FakePlatform>();
    Publish("1.0.3");
    std::filesystem::create_directories(platform->folder + "/empty");
    MakeAgent();
    agent->SourceFolder = Utf8ToWide(platform->folder + "/empty");
    agent->SourceFolderThenServer = thenServer;
    finished = false;
    EXPECT_EQ(Run(), thenServer ? TauOutcome::Upgraded : TauOutcome::InfoFileMissing) << thenServer;
    EXPECT_EQ(platform->Requests().size(), thenServer ? 2u : 0u);
    agent.reset();
  }
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

using trust::testing::KeyListSpec;
using trust::testing::TestKey;

// A build with root keys: the key list and freshness file beside the
// information file decide which keys sign and whether the release is current.
class RootAgent : public Agent {
 public:
  TestKey root, releaseA, releaseB, fresh;
  const std::string kKeys = kServer + "/app/tovi/tovi.keys";
  const std::string kFresh = kServer + "/app/tovi/tovi.fresh";

  KeyListSpec Spec() {
    KeyListSpec s;
    s.root = &root;
    s.published = platform->now - 86400;
    s.expires = platform->now + 365 * 86400;
    s.release = {{&releaseA, platform->now + 300 * 86400}, {&releaseB, platform->now + 300 * 86400}};
    s.freshness = {&fresh, platform->now + 300 * 86400};
    return s;
  }

  std::string InfoBy(const TestKey& key, const std::string& version) {
    std::string text = "tovi-inf: 2\nkey: " + key.IdHex() + "\nfor: tovi browser\npublished: " +
                       updater::FormatUtcTime(platform->now - 86400) + "\nexpires: " +
                       updater::FormatUtcTime(platform->now + 180 * 86400) + "\nversion: " + version +
                       "\nmethod: download-only\npackage: " + kPackage + " " + std::to_string(package.size()) + " " +
                       Sha256Hex(package) + "\n";
    return key.Sign(text);
  }

  // Serves a key list, the information file and a freshness file naming
  // both, signed for 7 days that end `freshLeft` seconds from now.
  void Serve(const std::string& keys, const std::string& info, std::int64_t freshLeft = 6 * 86400,
             const std::string& namedInfo = "") {
    Route k, i, f, p;
    k.body = keys;
    i.body = info;
    f.body = trust::testing::FreshnessText(fresh, platform->now + freshLeft - 7 * 86400, platform->now + freshLeft, keys,
                                           {{"tovi.inf", namedInfo.empty() ? info : namedInfo}});
    p.body = package;
    platform->SetRoute(kKeys, k);
    platform->SetRoute(kInfo, i);
    platform->SetRoute(kFresh, f);
    platform->SetRoute(kPackage, p);
  }

  // The build's release key is not needed beside a root.
  void MakeRootAgent() {
    MakeAgent();
    agent->RootPublicKey = Utf8ToWide(root.Hex());
    agent->DistPublicKey.clear();
  }
};

TEST_F(RootAgent, OnlyAListedCurrentReleaseIsTaken) {
  struct TrustCase {
    const char* name;
    std::function<void()> serve;
    TauOutcome outcome;
    TauInfoRefusal refusal;
    ExitCode code;
  };
  const TrustCase cases[] = {
      {"signed by a listed release key", [&] { Serve(Spec().Signed(), InfoBy(releaseB, "1.0.3")); },
       TauOutcome::Upgraded, TauInfoRefusal::None, ExitCode::Installed},
      {"signed by the key the build would trust without a root, which the list does not name",
       [&] { Serve(Spec().Signed(), InfoText("1.0.3")); }, TauOutcome::InfoFileRefused, TauInfoRefusal::KeyNotListed,
       ExitCode::InfoRefused},
      {"signed by a revoked key",
       [&] {
         KeyListSpec s = Spec();
         s.release = {{&releaseB, platform->now + 300 * 86400}};
         s.revoked = {releaseA.IdHex()};
         Serve(s.Signed(), InfoBy(releaseA, "1.0.3"));
       },
       TauOutcome::InfoFileRefused, TauInfoRefusal::KeyNotListed, ExitCode::InfoRefused},
      {"the key list stripped",
       [&] {
         Serve(Spec().Signed(), InfoBy(releaseA, "1.0.3"));
         Route gone;
         gone.status = 404;
         platform->SetRoute(kKeys, gone);
       },
       TauOutcome::InfoFileRefused, TauInfoRefusal::KeyListRefused, ExitCode::InfoRefused},
      {"a key list signed by a release key",
       [&] { Serve(releaseA.Sign(Spec().Text()), InfoBy(releaseA, "1.0.3")); }, TauOutcome::InfoFileRefused,
       TauInfoRefusal::KeyListRefused, ExitCode::InfoRefused},
      {"a stale freshness file", [&] { Serve(Spec().Signed(), InfoBy(releaseA, "1.0.3"), -60); },
       TauOutcome::InfoFileRefused, TauInfoRefusal::NotFresh, ExitCode::ReleasesNotFresh},
      {"a freshness file naming another release",
       [&] { Serve(Spec().Signed(), InfoBy(releaseA, "1.0.3"), 6 * 86400, InfoBy(releaseA, "1.0.4")); },
       TauOutcome::InfoFileRefused, TauInfoRefusal::NotFresh, ExitCode::ReleasesNotFresh},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    finished = false;
    MakeRootAgent();
    EXPECT_EQ(Run(), c.outcome) << WideToUtf8(agent->LastError());
    EXPECT_EQ(agent->LastInfoRefusal(), c.refusal);
    if (c.outcome == TauOutcome::InfoFileRefused) {
      EXPECT_EQ(ExitCodeOfInfoRefusal(agent->LastInfoRefusal()), c.code);
      // A list once accepted is kept even when the release is refused.
      EXPECT_EQ(agent->AcceptedKeyListState().empty(), c.refusal == TauInfoRefusal::KeyListRefused);
      EXPECT_EQ(platform->FolderFiles(), Files{});
    } else {
      EXPECT_NE(agent->AcceptedKeyListState(), L"");
      platform->RemoveFile(platform->Folder() + L"tovi.zip");
    }
  }
}

TEST_F(RootAgent, AReplayedKeyListIsRefusedAndAStalledOneDropped) {
  KeyListSpec older = Spec();
  older.published -= 86400;
  Serve(Spec().Signed(), InfoBy(releaseA, "1.0.3"));
  MakeRootAgent();
  agent->VersionNumber = L"1.0.3";
  EXPECT_EQ(Run(), TauOutcome::NotNewer) << WideToUtf8(agent->LastError());
  const std::wstring kept = agent->AcceptedKeyListState();
  ASSERT_NE(kept, L"");

  Serve(older.Signed(), InfoBy(releaseA, "1.0.3"));
  finished = false;
  agent->KeyListState = kept;
  EXPECT_EQ(Run(), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::KeyListRefused);
  EXPECT_NE(agent->LastError().find(L"replayed"), std::wstring::npos) << WideToUtf8(agent->LastError());

  // A key list that stops after its first bytes is dropped by the watchdog,
  // asked for once more, and the check ends unreachable.
  Route stalled;
  stalled.body = Spec().Signed();
  stalled.stall = true;
  platform->SetRoute(kKeys, stalled);
  finished = false;
  EXPECT_EQ(Run(), TauOutcome::Unreachable);
  EXPECT_NE(agent->LastError().find(L"key list was asked for twice"), std::wstring::npos)
      << WideToUtf8(agent->LastError());
}

// A machine pinned to a kept release fetches its file from the release's
// folder, under the product folder's one key list and freshness file, which
// names each file by its path: the kept file is taken where it is kept, and
// refused when answered at the live address.
TEST_F(RootAgent, AKeptReleaseIsJudgedByTheProductFoldersFreshnessFile) {
  const std::string keys = Spec().Signed(), live = InfoBy(releaseA, "1.0.5"), kept = InfoBy(releaseA, "1.0.4");
  const std::string kKept = kServer + "/app/tovi/1.0.4/tovi.inf";
  Serve(keys, live);
  Route f, k;
  f.body = trust::testing::FreshnessText(fresh, platform->now - 86400, platform->now + 6 * 86400, keys,
                                         {{"tovi.inf", live}, {"1.0.4/tovi.inf", kept}});
  platform->SetRoute(kFresh, f);
  k.body = kept;
  platform->SetRoute(kKept, k);
  struct KeptCase {
    const char* name;
    const wchar_t* infoFile;
    const std::string& servedLive;  // what the live address answers
    TauOutcome outcome;
    const wchar_t* version;
  } cases[] = {
      {"the live release", L"/app/tovi/tovi.inf", live, TauOutcome::Upgraded, L"1.0.5"},
      {"the kept release from its folder", L"/app/tovi/1.0.4/tovi.inf", live, TauOutcome::Upgraded, L"1.0.4"},
      {"the kept release answered at the live address", L"/app/tovi/tovi.inf", kept, TauOutcome::InfoFileRefused,
       L""},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Route l;
    l.body = c.servedLive;
    platform->SetRoute(kInfo, l);
    finished = false;
    MakeRootAgent();
    agent->ProductFolder = L"/app/tovi/";
    agent->InfoFileURL = c.infoFile;
    const std::size_t asked = platform->Requests().size();
    EXPECT_EQ(Run(), c.outcome) << WideToUtf8(agent->LastError());
    if (c.outcome == TauOutcome::Upgraded) {
      EXPECT_EQ(agent->RemoteVersionNumber(), c.version);
      platform->RemoveFile(platform->Folder() + L"tovi.zip");
    } else {
      EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::NotFresh);
      EXPECT_EQ(platform->FolderFiles(), Files{});
    }
    const auto requests = platform->Requests();
    for (std::size_t i = asked; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].url.find("/1.0.4/tovi.keys"), std::string::npos) << requests[i].url;
  }
}

}  // namespace
}  // namespace tovi

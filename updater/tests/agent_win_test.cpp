// The agent under Wine against the run's real servers: nginx with the test
// CA trusted in the prefix, and the fault server (drops, resets, statuses,
// logins, slow bodies, corrupt bytes, ignored Range, redirects, a file far
// longer than signed, an untrusted certificate). Each case ends in the agent's outcome, whether the end event
// was raised, and the files left in the folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "dist_settings.h"
#include "updater/auAutoUpgrader.h"
#include "updater/tests/recording_view.h"
#include "updater/win/system_platform.h"

#define TOVI_WIDE_(x) L## #x
#define TOVI_WIDE(x) TOVI_WIDE_(x)

namespace tovi {
namespace {

using updater::testing::RecordingView;
using Files = std::vector<std::string>;
using Log = std::vector<std::string>;

const std::wstring kNginx = L"https://" + Utf8ToWide(dist::kHost);
const std::wstring kFault = L"https://localhost:" TOVI_WIDE(TOVI_DIST_FAULT_PORT);

std::wstring HostPath(const char* unixPath) { return L"Z:" + ReplaceAll(Utf8ToWide(unixPath), L"/", L"\\"); }

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files in a folder, hidden ones included; "+h" marks the hidden attribute.
// (The agent asks for hidden and temporary; Wine keeps only hidden.)
Files FolderFiles(const std::wstring& dir) {
  Files names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    names.push_back(WideToUtf8(n) + ((fd.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) ? "+h" : ""));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

// The fault server's request log: "METHOD PATH RANGE STATUS BYTES" lines.
std::string FaultLog() {
  auto c = updater::NewInetConnection(true);
  updater::HttpResponse r;
  std::wstring detail;
  auto url = updater::ParseHttpsUrl(WideToUtf8(kFault) + "/_control/log", false);
  if (c->Open(*url, 0, {}, nullptr, nullptr, r, detail) != updater::NetStatus::Ok) return {};
  std::string text;
  char buf[4096];
  std::size_t got = 0;
  while (c->Read(buf, sizeof buf, got, detail) == updater::NetStatus::Ok && got > 0) text.append(buf, got);
  return text;
}

// The most body bytes the fault server has sent for a path (a line's last
// number), -1 when it has no line for it.
std::int64_t BytesSent(const std::string& path) {
  std::istringstream lines(FaultLog());
  std::int64_t most = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + path + " ") == std::string::npos) continue;
    most = std::max<std::int64_t>(most, std::stoll(line.substr(line.rfind(' ') + 1)));
  }
  return most;
}

class AgentWin : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    std::wstring name = Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    folder = std::wstring(tmp) + L"agent-" + ReplaceAll(name, L"/", L"-");
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const auto& f : FolderFiles(folder)) {
      std::wstring p = folder + L"\\" + Utf8ToWide(f.substr(0, f.find('+')));
      SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(p.c_str());
    }
  }

  void MakeAgent(const std::wstring& infoUrl, RecordingView::Answers answers = {}) {
    agent = std::make_unique<TauAutoUpgrader>(nullptr);
    agent->InfoFileURL = infoUrl;
    agent->ShowMessages = mConnLost | mLostFile | mPasswordRequest;
    agent->DownloadDir = folder;
    agent->VersionNumber = L"0.0.0";
    agent->Proxy.AccessType = atDirect;
    agent->OnEndUpgrade = [this](ui::Object*) {
      ++endEvents;
      log.push_back("END");
    };
    agent->OnFinished = [this](TauAutoUpgrader*, TauOutcome, const std::wstring&) { finished = true; };
    agent->SetView(std::make_unique<RecordingView>(log, answers, [this] { CheckNoGap(); }));
  }

  void WriteOld() { std::ofstream((folder + L"\\tovi.zip").c_str()) << "older package"; }

  void CheckNoGap() {
    if (!finished && !agent->InUpgrade() && !agent->Busy()) gap = true;
  }

  // The UI thread's message loop, until pred() holds.
  bool PumpUntil(const std::function<bool()>& pred, DWORD ms = 90000) {
    DWORD start = GetTickCount();
    while (!pred()) {
      MSG msg;
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        CheckNoGap();
      } else {
        if (GetTickCount() - start > ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      }
    }
    return true;
  }

  TauOutcome Run() {
    agent->CheckUpdate();
    EXPECT_TRUE(agent->InUpgrade());
    EXPECT_TRUE(PumpUntil([this] { return finished; }));
    EXPECT_FALSE(gap) << "InUpgrade and Busy were both false before the end";
    EXPECT_FALSE(agent->InUpgrade());
    EXPECT_FALSE(agent->Busy());
    return agent->LastOutcome();
  }

  std::wstring folder;
  std::unique_ptr<TauAutoUpgrader> agent;
  Log log;
  int endEvents = 0;
  bool finished = false;
  bool gap = false;
};

const std::wstring kWww = HostPath(TOVI_DIST_WWW);

TEST_F(AgentWin, ANewerVersionIsDownloadedVerifiedAndSavedHidden) {
  MakeAgent(L"/app/agent/tovi.inf");  // on the built-in server, with the built-in key
  EXPECT_EQ(Run(), TauOutcome::Upgraded) << WideToUtf8(agent->LastError());
  EXPECT_EQ(endEvents, 1);
  EXPECT_EQ(log.back(), "END");
  EXPECT_EQ(FolderFiles(folder), Files{"tovi.zip+h"});
  EXPECT_TRUE(ReadAll(folder + L"\\tovi.zip") == ReadAll(kWww + L"\\app\\agent\\tovi.zip"));
  EXPECT_EQ(agent->RemoteVersionNumber(), L"1.0.3");
}

TEST_F(AgentWin, AVersionNotNewerDownloadsNothing) {
  MakeAgent(kNginx + L"/app/agent/tovi.inf");
  agent->VersionNumber = L"1.0.3";
  EXPECT_EQ(Run(), TauOutcome::NotNewer);
  EXPECT_EQ(endEvents, 0);
  EXPECT_EQ(log, Log{});
  EXPECT_EQ(FolderFiles(folder), Files{});
}

// Whether a signed file is current, with the key id hashed and the
// signature checked by CNG: an expired release and a replay of one older
// than accepted are refused as stale; the same stamp again is taken.
TEST_F(AgentWin, ExpiredAndReplayedReleasesAreStale) {
  MakeAgent(kNginx + L"/app/agent-expired/tovi.inf");
  EXPECT_EQ(Run(), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::Expired);
  EXPECT_EQ(ExitCodeOfInfoRefusal(agent->LastInfoRefusal()), ExitCode::ReleaseStale);
  EXPECT_NE(agent->LastError().find(L"renew"), std::wstring::npos) << WideToUtf8(agent->LastError());

  finished = false;
  MakeAgent(kNginx + L"/app/agent/tovi.inf");
  agent->VersionNumber = L"1.0.3";
  EXPECT_EQ(Run(), TauOutcome::NotNewer);
  const std::wstring published = agent->RemotePublished();
  ASSERT_EQ(published.size(), 20u);
  finished = false;
  agent->AcceptedPublished = published;
  EXPECT_EQ(Run(), TauOutcome::NotNewer) << WideToUtf8(agent->LastError());
  finished = false;
  agent->AcceptedPublished = L"2099-01-01T00:00:00Z";
  EXPECT_EQ(Run(), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::Older);
  EXPECT_EQ(FolderFiles(folder), Files{});
}

// A build with root keys (the agent's setting here) against nginx, its
// releases made with tovi-publish (trust_fixture.sh): a revocation published
// as a new key list, with no new build, refuses the file the revoked key
// signed; the list before it is then a replay; a stale freshness file is the
// server's releases being stale (exit 14). Hashes and signatures by CNG.
TEST_F(AgentWin, ARevokedReleaseKeyAndAStaleServerAreRefused) {
  std::string root = ReadAll(HostPath(TOVI_TRUST_KEYS "/root/pub.hex"));
  root.resize(root.find_last_not_of("\r\n") + 1);
  ASSERT_EQ(root.size(), 128u);
  auto check = [&](const std::wstring& dir, const std::wstring& state) {
    finished = false;
    MakeAgent(kNginx + L"/app/" + dir + L"/tovi.inf");
    agent->RootPublicKey = Utf8ToWide(root);
    agent->KeyListState = state;
    agent->VersionNumber = L"1.0.3";
    return Run();
  };
  EXPECT_EQ(check(L"agent-trust", L""), TauOutcome::NotNewer) << WideToUtf8(agent->LastError());
  const std::wstring before = agent->AcceptedKeyListState();
  ASSERT_NE(before, L"");

  // A kept release's file, from its folder, under the product folder's key
  // list and freshness file (a pinned machine's check).
  finished = false;
  MakeAgent(kNginx + L"/app/agent-trust/1.0.2/tovi.inf");
  agent->RootPublicKey = Utf8ToWide(root);
  agent->ProductFolder = L"/app/agent-trust/";
  agent->VersionNumber = L"1.0.2";
  EXPECT_EQ(Run(), TauOutcome::NotNewer) << WideToUtf8(agent->LastError());
  EXPECT_EQ(agent->RemoteVersionNumber(), L"1.0.2");

  // The same file, signed by the key the later list revokes.
  EXPECT_EQ(check(L"agent-revoked", before), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::KeyNotListed);
  EXPECT_EQ(ExitCodeOfInfoRefusal(agent->LastInfoRefusal()), ExitCode::InfoRefused);
  EXPECT_NE(agent->LastError().find(L"revokes"), std::wstring::npos) << WideToUtf8(agent->LastError());
  const std::wstring revoked = agent->AcceptedKeyListState();
  ASSERT_NE(revoked, L"");
  ASSERT_NE(revoked, before);

  // The list before the revocation, served again.
  EXPECT_EQ(check(L"agent-trust", revoked), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::KeyListRefused);
  EXPECT_NE(agent->LastError().find(L"replayed"), std::wstring::npos) << WideToUtf8(agent->LastError());

  EXPECT_EQ(check(L"agent-stale", L""), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::NotFresh);
  EXPECT_EQ(agent->LastFailure(), TauFailure::ReleasesNotFresh);
  EXPECT_EQ(ExitCodeOfInfoRefusal(agent->LastInfoRefusal()), ExitCode::ReleasesNotFresh);
  EXPECT_NE(agent->LastError().find(L"the server's releases are stale"), std::wstring::npos)
      << WideToUtf8(agent->LastError());

  // Without its root key the same build keeps today's model: the release
  // key is none of the build's.
  finished = false;
  MakeAgent(kNginx + L"/app/agent-trust/tovi.inf");
  EXPECT_EQ(Run(), TauOutcome::InfoFileRefused);
  EXPECT_EQ(agent->LastInfoRefusal(), TauInfoRefusal::UnknownKey);
  EXPECT_EQ(FolderFiles(folder), Files{});
}

TEST_F(AgentWin, AVersionOnlyCheckTurnedIntoADownloadBeforeTheAnswer) {
  MakeAgent(kNginx + L"/app/agent/tovi.inf");
  agent->VersionNumber = L"1.0.3";
  agent->CheckVersionOnly = true;
  agent->CheckUpdate();
  agent->VersionNumber = L"0.0.0";
  agent->CheckVersionOnly = false;
  agent->SetInUpgrade(true);
  agent->SetHasUpgraded(false);
  // A second check while this one runs starts nothing.
  agent->CheckUpdate();
  ASSERT_TRUE(PumpUntil([this] { return log.size() >= 2; }));
  agent->CheckUpdate();
  ASSERT_TRUE(PumpUntil([this] { return finished; }));
  EXPECT_FALSE(gap);
  EXPECT_EQ(agent->LastOutcome(), TauOutcome::Upgraded);
  EXPECT_EQ(endEvents, 1);
  EXPECT_TRUE(agent->HasUpgraded());
  EXPECT_EQ(FolderFiles(folder), Files{"tovi.zip+h"});
}

TEST_F(AgentWin, AbortMidDownloadLeavesNothingUnderThePackagesName) {
  WriteOld();
  MakeAgent(kFault + L"/app/agent-slow/tovi.inf");
  agent->CheckUpdate();
  ASSERT_TRUE(PumpUntil([this] {
    auto* v = static_cast<RecordingView*>(agent->View());
    return v && v->progressCount > 0 && v->lastProgress.fileDone > 0;
  }));
  agent->Abort();
  EXPECT_FALSE(agent->InUpgrade());
  EXPECT_FALSE(agent->Busy());
  EXPECT_EQ(agent->LastOutcome(), TauOutcome::Abandoned);
  agent.reset();  // joins the worker
  // The transfer was cut, not left to run to its end (15 s at this pace):
  // the server's answer ended short of the package.
  const std::string path = "/slow/200000/app/agent-slow/tovi.zip";
  ASSERT_TRUE(PumpUntil([&] { return BytesSent(path) >= 0; })) << FaultLog();
  EXPECT_LT(BytesSent(path), 3000000) << FaultLog();
  EXPECT_EQ(endEvents, 0);
  EXPECT_EQ(FolderFiles(folder), Files{});
}

// The edges of an ECDSA signature, as CNG meets them: the published file's
// own signature verifies; r or s zero or not below the group order are
// refused by CNG and by the agent's rule; the high S (n - s), which ECDSA
// itself accepts, is refused by the agent's rule.
TEST_F(AgentWin, EcdsaEdgeValuesAreRefused) {
  std::string text = ReadAll(kWww + L"\\app\\agent\\tovi.inf");
  auto from = updater::ParseHttpsUrl("https://" + std::string(dist::kHost) + "/app/agent/tovi.inf", false);
  ASSERT_TRUE(from);
  auto parsed = updater::ParseInfoFile(text, *from);
  ASSERT_TRUE(parsed.file) << parsed.error;
  updater::P256PublicKey key{};
  ASSERT_TRUE(updater::DecodeHex(dist::kPublicKeyHex, key));
  std::string_view message(text.data(), parsed.file->signedLength);
  const updater::P256Signature good = parsed.file->signature;
  ASSERT_TRUE(updater::CngVerifyP256(message, good, key));
  ASSERT_TRUE(updater::IsCanonicalP256Signature(good));

  updater::P256Signature order{};
  ASSERT_TRUE(updater::DecodeHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", order.data(), 32));
  auto with = [&](int half, const std::uint8_t* value) {
    updater::P256Signature s = good;
    std::copy(value, value + 32, s.begin() + half * 32);
    return s;
  };
  const std::uint8_t zero[32] = {};
  std::uint8_t ones[32];
  std::fill(ones, ones + 32, 0xff);
  std::uint8_t high[32];  // n - s, big-endian
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = order[i] - good[32 + i] - borrow;
    borrow = d < 0;
    high[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  struct {
    const char* what;
    updater::P256Signature sig;
    bool cngRefuses;
  } cases[] = {
      {"r zero", with(0, zero), true},       {"s zero", with(1, zero), true},
      {"r = n", with(0, order.data()), true}, {"s = n", with(1, order.data()), true},
      {"r all ones", with(0, ones), true},   {"s all ones", with(1, ones), true},
      {"high S", with(1, high), false},
  };
  for (const auto& c : cases) {
    bool cng = updater::CngVerifyP256(message, c.sig, key);
    if (c.cngRefuses) {
      EXPECT_FALSE(cng) << c.what;
    }
    EXPECT_FALSE(updater::IsCanonicalP256Signature(c.sig)) << c.what;
    std::string edited = text.substr(0, parsed.file->signedLength) + "signature: " +
                         updater::EncodeHex(c.sig.data(), 64) + "\n";
    EXPECT_FALSE(updater::ParseInfoFile(edited, *from).file) << c.what;
  }
}

// The runtime agent connects directly, the others through the system's
// proxy settings: a proxy that answers nothing stops only the latter. WinINet
// reads the proxy from the environment the process starts with, so the
// check runs in a child process started with one.
TEST_F(AgentWin, ProxyChild) {
  if (!GetEnvironmentVariableW(L"TOVI_PROXY_CHILD", nullptr, 0)) GTEST_SKIP() << "run by ProxyPreconfiguredOrDirect";
  MakeAgent(kNginx + L"/app/agent/tovi.inf");
  agent->VersionNumber = L"1.0.3";
  agent->Proxy.AccessType = atPreconfig;
  EXPECT_EQ(Run(), TauOutcome::Unreachable) << WideToUtf8(agent->LastError());
  finished = false;
  agent->Proxy.AccessType = atDirect;
  EXPECT_EQ(Run(), TauOutcome::NotNewer) << WideToUtf8(agent->LastError());
}

// Runs one test of this program in a child whose environment has
// http_proxy=`proxy` and none of the other proxy variables.
void RunChild(const std::wstring& proxy, const wchar_t* test) {
  std::wstring env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring var = p;
    std::wstring name = AsciiLowerCase(var.substr(0, var.find(L'=')));
    if (name != L"no_proxy" && name != L"http_proxy" && name != L"https_proxy") env += var + L'\0';
  }
  FreeEnvironmentStringsW(block);
  env += L"http_proxy=" + proxy + L'\0' + L"TOVI_PROXY_CHILD=1" + L'\0' + L'\0';
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=AgentWin." + test;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                             &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u) << "the child's checks failed";
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(AgentWin, ProxyPreconfiguredOrDirect) { RunChild(L"http://127.0.0.1:1", L"ProxyChild"); }

// Through a proxy that asks for a Basic login (the fault server's CONNECT):
// the proxy's question, a wrong answer asked again, the right one carries
// the check and the download through; without windows it ends saying so.
TEST_F(AgentWin, ProxyLoginChild) {
  if (!GetEnvironmentVariableW(L"TOVI_PROXY_CHILD", nullptr, 0)) GTEST_SKIP() << "run by ProxyAsksForALogin";
  MakeAgent(kNginx + L"/app/agent/tovi.inf", {true, false, {}, {{L"tovi-proxy", L"wrong"}, {L"tovi-proxy", L"pr0xy"}}});
  agent->Proxy.AccessType = atPreconfig;
  EXPECT_EQ(Run(), TauOutcome::Upgraded) << WideToUtf8(agent->LastError());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("proxylogin 1", 0) == 0; }),
            1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("proxylogin 2", 0) == 0; }),
            1);
  EXPECT_EQ(FolderFiles(folder), Files{"tovi.zip+h"});
}

TEST_F(AgentWin, ProxyLoginWithoutWindowsChild) {
  if (!GetEnvironmentVariableW(L"TOVI_PROXY_CHILD", nullptr, 0)) GTEST_SKIP() << "run by ProxyAsksForALogin";
  MakeAgent(kNginx + L"/app/agent/tovi.inf");
  agent->ShowMessages = mConnLost | mLostFile;
  agent->Proxy.AccessType = atPreconfig;
  EXPECT_NE(Run(), TauOutcome::Upgraded);
  EXPECT_NE(agent->LastError().find(L"the proxy asks for a login"), std::wstring::npos) << WideToUtf8(agent->LastError());
  EXPECT_EQ(FolderFiles(folder), Files{});
}

TEST_F(AgentWin, ProxyAsksForALogin) {
  // Each in a process of its own: WinINet keeps a login that worked.
  RunChild(L"http://localhost:" TOVI_WIDE(TOVI_DIST_FAULT_PORT), L"ProxyLoginWithoutWindowsChild");
  RunChild(L"http://localhost:" TOVI_WIDE(TOVI_DIST_FAULT_PORT), L"ProxyLoginChild");
}

struct Case {
  const char* name;
  std::wstring info;
  RecordingView::Answers answers;
  TauOutcome outcome;
  Log log;
  Files files;  // "old": an older tovi.zip was there before (gone unless the check ended before the download)
  std::string logHas = {};  // a line part the fault server's log must show
  // The fault server's path of the package, and the most body bytes it may
  // have sent for it.
  std::string sentPath = {};
  std::int64_t sentAtMost = 0;
};

class Cases : public AgentWin, public ::testing::WithParamInterface<Case> {};

const Log kDone{"started 1 3000000", "file 0 tovi.zip", "finished", "END"};
const Log kLost{"started 1 3000000", "file 0 tovi.zip", "lostfile", "closed"};
const Log kConnLost{"started 1 3000000", "file 0 tovi.zip", "connlost", "closed"};

TEST_P(Cases, EndAsExpected) {
  const Case& c = GetParam();
  bool old = std::find(c.files.begin(), c.files.end(), "old") != c.files.end();
  if (old) WriteOld();
  MakeAgent(c.info, c.answers);
  EXPECT_EQ(Run(), c.outcome) << WideToUtf8(agent->LastError());
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(endEvents, c.outcome == TauOutcome::Upgraded ? 1 : 0);
  // Only a package verified in this run is left under its name.
  Files files = c.files;
  files.erase(std::remove(files.begin(), files.end(), std::string("old")), files.end());
  EXPECT_EQ(FolderFiles(folder), files);
  if (!c.logHas.empty()) {
    EXPECT_NE(FaultLog().find(c.logHas), std::string::npos) << FaultLog();
  }
  if (!c.sentPath.empty()) {
    std::int64_t sent = BytesSent(c.sentPath);
    EXPECT_GE(sent, 0) << FaultLog();
    std::printf("the server sent %lld body bytes for %s\n", static_cast<long long>(sent), c.sentPath.c_str());
    EXPECT_LE(sent, c.sentAtMost) << "bytes the server sent for " << c.sentPath;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Cases,
    ::testing::Values(
        Case{"InfoFileMissing", kNginx + L"/app/agent/missing.inf", {}, TauOutcome::InfoFileMissing, {}, {}},
        Case{"ServerUnreachable", L"https://localhost:1/app/agent/tovi.inf", {}, TauOutcome::Unreachable, {}, {}},
        Case{"ServerError", kFault + L"/status/500/app/agent/tovi.inf", {}, TauOutcome::Failed, {}, {}},
        Case{"UntrustedCertificate", L"https://localhost:" TOVI_WIDE(TOVI_DIST_UNTRUSTED_PORT) L"/app/agent/tovi.inf",
             {}, TauOutcome::Unreachable, {}, {}},
        Case{"BadSignature", kNginx + L"/app/agent/tampered.inf", {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"SignedFileExtended", kNginx + L"/app/agent/extended.inf", {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"SignedWithAForeignKey", kNginx + L"/app/agent/foreign.inf", {}, TauOutcome::InfoFileRefused, {}, {}},
        Case{"InfoRedirectToHttpRefused", kFault + L"/redirect-http/app/agent/tovi.inf", {},
             TauOutcome::InfoFileRefused, {}, {}},
        Case{"WrongHash", kFault + L"/app/agent-corrupt/tovi.inf", {}, TauOutcome::Abandoned, kLost, {"old"}},
        Case{"WrongHashSkipped", kFault + L"/app/agent-corrupt/tovi.inf", {true, true, {}, {}}, TauOutcome::Upgraded,
             {"started 1 3000000", "file 0 tovi.zip", "lostfile", "finished", "END"}, {"old"}},
        Case{"PackageSwappedOnTheServer", kFault + L"/app/agent-swapped/tovi.inf", {}, TauOutcome::Abandoned, kLost,
             {"old"}},
        // 503 each time: asked again a few times with backoff, then a lost file.
        Case{"BusyServer", kFault + L"/app/agent-busy/tovi.inf", {}, TauOutcome::Abandoned, kLost, {"old"}},
        // 200 MB more than signed: refused from its length, and its rest is
        // not read (the server stops at a full window).
        Case{"FarLongerThanSigned", kFault + L"/app/agent-longer/tovi.inf", {}, TauOutcome::Abandoned, kLost, {"old"},
             {}, "/extend/200000000/app/agent-longer/tovi.zip", 3000000 + 2000000},
        Case{"ShortBodyEveryTime", kFault + L"/app/agent-short/tovi.inf", {}, TauOutcome::Failed, kConnLost, {"old"}},
        // Every byte, then a reset (as a proxy may do after each body): one request, complete.
        Case{"ResetAfterTheWholeBodyIsComplete", kFault + L"/app/agent-resetend/tovi.inf", {}, TauOutcome::Upgraded,
             kDone, {"tovi.zip+h"}},
        Case{"DroppedMidPackageResumes", kFault + L"/app/agent-drop/tovi.inf", {}, TauOutcome::Upgraded, kDone,
             {"tovi.zip+h"}, "bytes=1000000-"},
        Case{"ResetMidPackageResumes", kFault + L"/app/agent-reset/tovi.inf", {}, TauOutcome::Upgraded, kDone,
             {"tovi.zip+h"}},
        Case{"IgnoredRangeGetsAFreshDownload", kFault + L"/app/agent-norange/tovi.inf", {}, TauOutcome::Upgraded,
             kDone, {"tovi.zip+h"}},
        Case{"DroppedAndNeverBack", kFault + L"/app/agent-gone/tovi.inf", {}, TauOutcome::Failed, kConnLost, {"old"}},
        Case{"PackageRedirectToHttpRefused", kFault + L"/app/agent-tohttp/tovi.inf", {}, TauOutcome::Abandoned, kLost,
             {}},
        Case{"PackageRedirectOnTheServerFollowed", kFault + L"/app/agent-redirect/tovi.inf", {}, TauOutcome::Upgraded,
             kDone, {"tovi.zip+h"}},
        Case{"LoginAskedAndGiven", kFault + L"/app/agent-auth/tovi.inf",
             {true, false, {{L"agent", L"wrong"}, {L"agent", L"s3cret"}}, {}}, TauOutcome::Upgraded,
             {"started 1 3000000", "file 0 tovi.zip", "login 1", "login 2", "finished", "END"}, {"tovi.zip+h"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tovi

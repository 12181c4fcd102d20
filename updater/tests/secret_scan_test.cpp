// No copy of a password survives in freed memory: the global allocator is
// replaced, and every block freed while a scan is on is searched for the
// password (as wchar_t and as UTF-8) before it goes back to the heap. The
// agent runs its logins against the scripted server meanwhile.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "updater/auAutoUpgrader.h"
#include "updater/secret.h"
#include "updater/tests/fake_platform.h"
#include "updater/tests/recording_view.h"

namespace {

// Short enough for a string's inline buffer, long enough not to occur by chance.
const wchar_t kPassword[] = L"Qz7#vK2p";
const char kPasswordUtf8[] = "Qz7#vK2p";
std::atomic<bool> scanning{false};
std::atomic<int> found{0};

void Scan(void* p) noexcept {
  if (!p || !scanning.load(std::memory_order_relaxed)) return;
  std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, kPassword, sizeof kPassword - sizeof(wchar_t)) ||
      memmem(p, n, kPasswordUtf8, sizeof kPasswordUtf8 - 1)) {
    found.fetch_add(1);
  }
}

void* Allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept {
  Scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  Scan(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace tovi {
namespace {

using updater::Credentials;
using updater::Secret;
using updater::testing::FakePlatform;
using updater::testing::RecordingView;
using updater::testing::Route;
using updater::testing::Sha256Hex;

class Scanned : public ::testing::Test {
 protected:
  void SetUp() override {
    found = 0;
    scanning = true;
  }
  void TearDown() override { scanning = false; }
};

TEST_F(Scanned, TheScanSeesAStringAndNoSecret) {
  { std::wstring plain(kPassword); }
  EXPECT_EQ(found.load(), 1) << "the scan itself must see an ordinary string's copy";

  found = 0;
  {
    Credentials a;
    a.password = kPassword;
    Credentials b = a;                   // copied
    Credentials c = std::move(b);        // moved from: nothing left behind
    b = c;                               // assigned over
    a.password.Clear();
    Secret d(kPassword);
    d = Secret(L"x");                    // replaced
    Secret e;
    wchar_t* room = e.Reserve(32);       // as the login box fills it
    std::wcscpy(room, kPassword);
    e.SetSize(std::wcslen(kPassword));
    EXPECT_TRUE(e == kPassword);
    EXPECT_TRUE(c.password == kPassword);
  }
  EXPECT_EQ(found.load(), 0);
}

TEST_F(Scanned, TheAgentLeavesNoCopyOfALogin) {
  auto platform = std::make_shared<FakePlatform>();
  const std::string server = "https://dist.test:8443";
  std::string package(300000, 'p');
  Route info;
  info.user = "admin";
  info.password = kPasswordUtf8;
  info.body = platform->Sign("tovi-inf: 2\n" + platform->Stamp() + "version: 1.0.3\nmethod: download-only\npackage: " + server +
                             "/app/tovi/tovi.zip " + std::to_string(package.size()) + " " + Sha256Hex(package) +
                             "\n");
  platform->SetRoute(server + "/app/tovi/tovi.inf", info);
  Route pkg = info;
  pkg.body = package;
  pkg.dropAfter = {100000};  // a resume: the login is sent again
  platform->SetRoute(server + "/app/tovi/tovi.zip", pkg);
  {
    std::vector<std::string> log;
    RecordingView::Answers answers{true, false, {{L"admin", L"wrong"}, {L"admin", kPassword}}, {}};
    TauAutoUpgrader agent(nullptr, platform);
    agent.ServerHost = L"dist.test:8443";
    agent.InfoFileURL = L"/app/tovi/tovi.inf";
    agent.DistPublicKey = platform->PublicKeyHex();
    agent.ShowMessages = mLostFile | mPasswordRequest;
    agent.DownloadDir = platform->Folder();
    agent.VersionNumber = L"0.0.0";
    bool finished = false;
    agent.OnFinished = [&](TauAutoUpgrader*, TauOutcome, const std::wstring&) { finished = true; };
    agent.SetView(std::make_unique<RecordingView>(log, answers));
    agent.CheckUpdate();
    ASSERT_TRUE(platform->PumpUntil([&] { return finished; }));
    EXPECT_EQ(agent.LastOutcome(), TauOutcome::Upgraded);
    EXPECT_GE(platform->Requests().size(), 4u);
  }
  EXPECT_EQ(found.load(), 0) << "freed blocks held the password";
}

}  // namespace
}  // namespace tovi

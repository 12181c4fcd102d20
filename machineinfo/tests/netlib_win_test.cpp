// Machine identity against the real Winsock, NETAPI32, registry and version
// query of the test prefix (set to Windows 10; this program carries the
// installer's manifest, so the version query tells the truth).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "machineinfo/netLib.h"
#include "machineinfo/net_rules.h"
#include "base/win/scoped.h"
#include "setup/os_info.h"

namespace tovi {
namespace {

std::vector<std::wstring> Split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts(1);
  for (wchar_t c : s) {
    if (c == sep) parts.emplace_back();
    else parts.back() += c;
  }
  return parts;
}

bool IsNumber(const std::wstring& s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return false;
  for (wchar_t c : s)
    if (c < L'0' || c > L'9') return false;
  return true;
}

bool IsDottedIPv4(const std::wstring& s) {
  auto parts = Split(s, L'.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts)
    if (!IsNumber(p, 3) || std::stoi(p) > 255) return false;
  return true;
}

bool IsMacText(const std::wstring& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i % 3 == 2 ? s[i] != L'-' : !std::iswxdigit(s[i])) return false;
  return true;
}

bool EndsWith(const std::wstring& s, const std::wstring& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Wine's NETAPI32 starts Winsock when it is loaded and leaves that start
// behind when it is unloaded; such starts are cleared before ours are counted.
void DrainWinsock() {
  while (WSACleanup() == 0) {
  }
}

// Every start of Winsock was matched by its cleanup.
void ExpectWinsockStopped() {
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "a Winsock start was left without cleanup";
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

void ExpectNetapiUnloaded() { EXPECT_EQ(GetModuleHandleW(L"netapi32.dll"), nullptr) << "NETAPI32 left loaded"; }

const hostent* FailingLookup(const char*) {
  WSASetLastError(WSAHOST_NOT_FOUND);
  return nullptr;
}

TEST(NetLib, StartupGathersWellFormedValuesAndReleasesWhatItUsed) {
  ASSERT_EQ(GetModuleHandleW(L"netapi32.dll"), nullptr);
  NetLibStartup();
  const std::wstring& ip = LocalIP;  // read first: waits for the gathering

  EXPECT_TRUE(IsDottedIPv4(ip)) << ip;
  EXPECT_EQ(IsLanIP.Get(), IsLanAddress(ip));
  EXPECT_TRUE(IsMacText(MacAddress)) << MacAddress.Get();
  EXPECT_FALSE(ComputerName.Get().empty());
  EXPECT_LE(ComputerName.Get().size(), 15u);
  // Wine has no release id, so the text ends in the bitness word and a blank.
  const std::wstring& product = OSProductText;
  EXPECT_EQ(product.rfind(L"Microsoft Windows ", 0), 0u) << product;
  EXPECT_TRUE(EndsWith(product, L" 64位 ")) << product;
  auto fields = Split(OSVersionText, L',');
  ASSERT_EQ(fields.size(), 5u) << OSVersionText.Get();
  EXPECT_EQ(fields[0], L"10") << "without the manifest Windows 10 reports 6.2";
  EXPECT_EQ(fields[1], L"0");
  EXPECT_TRUE(IsNumber(fields[2], 10)) << fields[2];
  EXPECT_EQ(fields[3], L"2") << "VER_PLATFORM_WIN32_NT";
  ExpectNetapiUnloaded();
}

// A host lookup that holds on until the test lets it go (or 60 s pass, so
// that a start-up that waited for it fails the test instead of hanging; the
// emulated lane on a busy machine can take seconds to let it go).
HANDLE lookupGate = nullptr;
std::atomic<bool> gateTimedOut{false};

const hostent* GatedLookup(const char* hostName) {
  if (WaitForSingleObject(lookupGate, 60000) != WAIT_OBJECT_0) gateTimedOut = true;
  return ResolveHostName(hostName);
}

const hostent* GatedFailingLookup(const char*) {
  if (WaitForSingleObject(lookupGate, 60000) != WAIT_OBJECT_0) gateTimedOut = true;
  WSASetLastError(WSAHOST_NOT_FOUND);
  return nullptr;
}

struct Snapshot {
  std::wstring ip, mac, name, product, version;
  bool lan = true;
  bool operator==(const Snapshot& o) const {
    return ip == o.ip && mac == o.mac && name == o.name && product == o.product && version == o.version &&
           lan == o.lan;
  }
};

// Starts a gathering whose lookup is held, reads every value on several
// threads meanwhile, lets the lookup go and gives what each thread read.
std::vector<Snapshot> ReadWhileGathering(HostResolver heldLookup) {
  win::ScopedHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  lookupGate = gate.Get();
  gateTimedOut = false;
  NetLibStartup(heldLookup);
  EXPECT_FALSE(gateTimedOut) << "start-up waited for the host lookup";

  constexpr int kReaders = 4;
  std::vector<Snapshot> seen(kReaders);
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&seen, &finished, i] {
      // Each thread reads in another order: whichever value comes first waits.
      Snapshot& s = seen[static_cast<size_t>(i)];
      if (i % 2) s.lan = IsLanIP;
      s.version = OSVersionText;
      s.ip = LocalIP;
      s.mac = MacAddress;
      s.name = ComputerName;
      s.product = OSProductText;
      if (i % 2 == 0) s.lan = IsLanIP;
      ++finished;
    });
  }
  Sleep(200);
  EXPECT_EQ(finished, 0) << "a reader went on before the gathering had finished";
  SetEvent(lookupGate);
  for (auto& t : readers) t.join();
  lookupGate = nullptr;
  return seen;
}

TEST(NetLib, ReadersOnEveryThreadWaitForTheWholeIdentity) {
  std::vector<Snapshot> seen = ReadWhileGathering(GatedLookup);

  Snapshot expected;
  ASSERT_TRUE(GetLocalIP(expected.ip));
  expected.mac = GetMacAddress(L"");
  expected.name = GetLocalComputerName();
  expected.product = GetOSProductText();
  expected.version = GetOSVersionText();
  expected.lan = IsLanAddress(expected.ip);
  for (const Snapshot& s : seen) {
    EXPECT_TRUE(s == expected) << s.ip << " " << s.mac << " " << s.name << " " << s.product << " " << s.version;
  }
}

TEST(NetLib, ReadersWaitingForAFailingLookupSeeEveryValueEmpty) {
  for (const Snapshot& s : ReadWhileGathering(GatedFailingLookup)) {
    EXPECT_TRUE(s == (Snapshot{L"", L"", L"", L"", L"", false}))
        << s.ip << " " << s.mac << " " << s.name << " " << s.product << " " << s.version << " " << s.lan;
  }
}

// Signalled by the lookup when the gathering gets to it, and when.
HANDLE lookupCalled = nullptr;
std::atomic<ULONGLONG> lookupAt{0};

const hostent* SignallingLookup(const char* hostName) {
  lookupAt = GetTickCount64();
  SetEvent(lookupCalled);
  return ResolveHostName(hostName);
}

TEST(NetLib, AGatheringHeldForTheWindowStartsWhenReleasedOrWhenAReaderAsks) {
  win::ScopedHandle called(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  lookupCalled = called.Get();

  NetLibStartup(SignallingLookup, true);
  EXPECT_EQ(WaitForSingleObject(lookupCalled, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "the hold was not kept";
  ReleaseIdentityGathering();
  EXPECT_EQ(WaitForSingleObject(lookupCalled, 60000), WAIT_OBJECT_0) << "the release did not start the gathering";
  EXPECT_FALSE(std::wstring(LocalIP).empty());

  // Nobody releases it: the first reader does, rather than sitting out the
  // hold's limit.
  // Told by when the lookup came: before the limit, counted from the start,
  // only a reader can have let it go (a slow machine only narrows the gap).
  ResetEvent(lookupCalled);
  const ULONGLONG start = GetTickCount64();
  NetLibStartup(SignallingLookup, true);
  EXPECT_EQ(WaitForSingleObject(lookupCalled, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(std::wstring(LocalIP).empty());
  EXPECT_LT(lookupAt - start, static_cast<ULONGLONG>(kIdentityHoldLimit.count()))
      << "the reader waited for the hold's limit";
  lookupCalled = nullptr;
}

TEST(NetLib, MacAddressOfThisComputerUnderEveryFormOfItsName) {
  std::wstring local = GetMacAddress(L"");
  ASSERT_TRUE(IsMacText(local)) << local;
  std::wstring name = GetLocalComputerName();
  ASSERT_FALSE(name.empty());
  for (const std::wstring& server : {std::wstring(L"   "), name, L"\\\\" + name, L" \t" + name + L" "})
    EXPECT_EQ(GetMacAddress(server), local) << server;
  // A computer that cannot be asked gives no address.
  EXPECT_EQ(GetMacAddress(L"no-such-server"), kNoMacAddress);
  ExpectNetapiUnloaded();
}

TEST(NetLib, AFailingHostLookupLeavesEveryValueEmptyAndStartupGoesOn) {
  NetLibStartup();
  ASSERT_FALSE(LocalIP.Get().empty()) << "the real lookup works here";

  // Right after the first: the second waits for it, then starts afresh.
  NetLibStartup();
  NetLibStartup(FailingLookup);
  EXPECT_EQ(LocalIP.Get(), L"");
  EXPECT_EQ(MacAddress.Get(), L"");
  EXPECT_EQ(ComputerName.Get(), L"");
  EXPECT_EQ(OSProductText.Get(), L"");
  EXPECT_EQ(OSVersionText.Get(), L"");
  EXPECT_FALSE(IsLanIP);

  DrainWinsock();
  std::wstring ip = L"untouched";
  EXPECT_FALSE(GetLocalIP(ip, FailingLookup));
  EXPECT_EQ(ip, L"untouched");
  ExpectWinsockStopped();
  EXPECT_TRUE(GetLocalIP(ip));
  EXPECT_TRUE(IsDottedIPv4(ip)) << ip;
  ExpectWinsockStopped();
}

}  // namespace
}  // namespace tovi

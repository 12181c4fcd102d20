// Machine identity against the real Winsock, NETAPI32, registry and version
// query of the test prefix (set to Windows 10; this program carries the
// installer's manifest, so the version query tells the truth).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include "machineinfo/netLib.h"
#include "machineinfo/net_rules.h"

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

  EXPECT_TRUE(IsDottedIPv4(LocalIP)) << LocalIP;
  EXPECT_EQ(IsLanIP, IsLanAddress(LocalIP));
  EXPECT_TRUE(IsMacText(MacAddress)) << MacAddress;
  EXPECT_FALSE(ComputerName.empty());
  EXPECT_LE(ComputerName.size(), 15u);
  // Wine has no release id, so the text ends in the bitness word and a blank.
  EXPECT_EQ(OSProductText.rfind(L"Microsoft Windows ", 0), 0u) << OSProductText;
  EXPECT_TRUE(EndsWith(OSProductText, L" 64位 ")) << OSProductText;
  auto fields = Split(OSVersionText, L',');
  ASSERT_EQ(fields.size(), 5u) << OSVersionText;
  EXPECT_EQ(fields[0], L"10") << "without the manifest Windows 10 reports 6.2";
  EXPECT_EQ(fields[1], L"0");
  EXPECT_TRUE(IsNumber(fields[2], 10)) << fields[2];
  EXPECT_EQ(fields[3], L"2") << "VER_PLATFORM_WIN32_NT";
  ExpectNetapiUnloaded();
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
  ASSERT_FALSE(LocalIP.empty()) << "the real lookup works here";

  NetLibStartup(FailingLookup);
  EXPECT_EQ(LocalIP, L"");
  EXPECT_EQ(MacAddress, L"");
  EXPECT_EQ(ComputerName, L"");
  EXPECT_EQ(OSProductText, L"");
  EXPECT_EQ(OSVersionText, L"");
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

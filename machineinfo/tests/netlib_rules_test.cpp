// Machine identity rules: the private-range test, the server name for the
// transport query and the MAC address text.
#include <gtest/gtest.h>

#include "machineinfo/net_rules.h"

namespace tovi {
namespace {

TEST(NetRules, LanAddressesAreThreeTextPrefixes) {
  struct Case {
    const wchar_t* ip;
    bool lan;
  } cases[] = {
      {L"10.0.0.7", true},     {L"172.16.5.9", true},   {L"192.168.1.20", true},
      {L"172.31.0.1", false},  {L"100.64.0.1", false},  {L"192.169.0.1", false},
      {L"", false},            {L"110.0.0.1", false},   {L"10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLanAddress(c.ip), c.lan) << c.ip;
}

TEST(NetRules, DottedAddressIsInNetworkOrder) {
  const uint8_t bytes[4] = {192, 168, 1, 20};
  EXPECT_EQ(DottedIPv4(bytes), L"192.168.1.20");
  const uint8_t edges[4] = {0, 255, 10, 0};
  EXPECT_EQ(DottedIPv4(edges), L"0.255.10.0");
}

TEST(NetRules, ServerNameIsTrimmedAndGetsTwoBackslashes) {
  struct Case {
    const wchar_t* name;
    const wchar_t* asked;
  } cases[] = {
      {L"", L""},
      {L" \t \r\n", L""},
      {L"p", L"p"},
      {L" p ", L"p"},
      {L"pc", L"\\\\pc"},
      {L"  pc\t", L"\\\\pc"},
      {L"\\\\pc", L"\\\\pc"},
      {L"\\pc", L"\\\\\\pc"},
      {L"工作站", L"\\\\工作站"},
  };
  for (const auto& c : cases) EXPECT_EQ(TransportServerName(c.name), c.asked) << c.name;
  EXPECT_EQ(TransportServerName(std::wstring(200, L'x')), L"\\\\" + std::wstring(126, L'x'));
}

TEST(NetRules, MacAddressOfTheLastTcpIpTransport) {
  const wchar_t* tcpip = L"\\Device\\NetBT_Tcpip_{4D36E972}";
  struct Case {
    const char* what;
    std::vector<Transport> transports;
    const wchar_t* mac;
  } cases[] = {
      {"none", {}, L"00-00-00-00-00-00"},
      {"one", {{tcpip, L"02FC00000001"}}, L"02-FC-00-00-00-01"},
      {"two: the last wins", {{tcpip, L"001122334455"}, {tcpip, L"66778899aabb"}}, L"66-77-88-99-aa-bb"},
      {"others do not count",
       {{tcpip, L"001122334455"}, {L"\\Device\\NwlnkIpx", L"FFFFFFFFFFFF"}},
       L"00-11-22-33-44-55"},
      {"no tcpip at all", {{L"\\Device\\NetBT_NwlnkNb", L"001122334455"}}, L"00-00-00-00-00-00"},
      {"lower case", {{L"\\device\\netbt_tcpip_{x}", L"A1B2C3D4E5F6"}}, L"A1-B2-C3-D4-E5-F6"},
      {"mixed case", {{L"\\Device\\TcPiP6", L"A1B2C3D4E5F6"}}, L"A1-B2-C3-D4-E5-F6"},
      {"longer: first 12", {{tcpip, L"0011223344556677"}}, L"00-11-22-33-44-55"},
      // Complete pairs only; the rest stays 00 rather than an earlier
      // transport's digits.
      {"short", {{tcpip, L"AABBCCDDEEFF"}, {tcpip, L"12345"}}, L"12-34-00-00-00-00"},
      {"empty address", {{tcpip, L"AABBCCDDEEFF"}, {tcpip, L""}}, L"00-00-00-00-00-00"},
  };
  for (const auto& c : cases) EXPECT_EQ(MacAddressFromTransports(c.transports), c.mac) << c.what;
}

}  // namespace
}  // namespace tovi

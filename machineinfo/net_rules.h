// Rules of the machine identity that need no network: the private-range test,
// the server name for the transport query and the MAC address text. Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// The MAC address text when no TCP/IP transport is found.
extern const std::wstring kNoMacAddress;  // 00-00-00-00-00-00

// True for addresses in 10.x, 172.16.x and 192.168.x. A text prefix test:
// 172.20.0.5 lies outside, as it always has for this program.
bool IsLanAddress(std::wstring_view ip);

// Dotted decimal form of an IPv4 address given in network byte order.
std::wstring DottedIPv4(const uint8_t (&bytes)[4]);

// The server name as the transport query takes it: trimmed, and given two
// leading backslashes when it has two or more characters and lacks them;
// cut to 128 characters. Empty means the local computer.
std::wstring TransportServerName(std::wstring_view serverName);

// One workstation transport as the system lists it.
struct Transport {
  std::wstring Name;
  std::wstring Address;  // 12 hexadecimal digits
};

// The address of the last transport whose name contains "TCPIP" in any ASCII
// case, as "XX-XX-XX-XX-XX-XX" with its digits as given. An address shorter
// than 12 characters fills only its complete pairs; the rest read "00", never
// left over from an earlier transport.
std::wstring MacAddressFromTransports(const std::vector<Transport>& transports);

}  // namespace tovi

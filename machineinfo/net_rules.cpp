#include "machineinfo/net_rules.h"

#include "base/text.h"

namespace tovi {

const std::wstring kNoMacAddress = L"00-00-00-00-00-00";

bool IsLanAddress(std::wstring_view ip) {
  return StartsWith(ip, L"10.") || StartsWith(ip, L"172.16.") || StartsWith(ip, L"192.168.");
}

std::wstring DottedIPv4(const uint8_t (&bytes)[4]) {
  std::wstring text;
  for (int i = 0; i < 4; ++i) {
    if (i) text += L'.';
    text += std::to_wstring(bytes[i]);
  }
  return text;
}

std::wstring TransportServerName(std::wstring_view serverName) {
  std::wstring name = Trim(serverName);
  if (name.size() >= 2 && !StartsWith(name, L"\\\\")) name.insert(0, L"\\\\");
  if (name.size() > 128) name.resize(128);
  return name;
}

std::wstring MacAddressFromTransports(const std::vector<Transport>& transports) {
  std::wstring mac = kNoMacAddress;
  for (const auto& t : transports) {
    if (!Contains(AsciiUpperCase(t.Name), L"TCPIP")) continue;
    mac = kNoMacAddress;
    for (size_t pair = 0; pair < 6 && 2 * pair + 1 < t.Address.size(); ++pair) {
      mac[3 * pair] = t.Address[2 * pair];
      mac[3 * pair + 1] = t.Address[2 * pair + 1];
    }
  }
  return mac;
}

}  // namespace tovi

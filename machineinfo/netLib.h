// netLib: the machine's network identity and operating-system descriptions,
// gathered once at start-up and kept for the whole run.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <string>

namespace tovi {

// The values NetLibStartup gathers. All empty (isLanIP false) when the host
// lookup failed: nothing else is gathered then.
struct MachineIdentity {
  std::wstring localIP;        // first IPv4 address of the host name, dotted
  std::wstring macAddress;     // XX-XX-XX-XX-XX-XX of the TCP/IP transport
  std::wstring computerName;   // NetBIOS name, at most 15 characters
  std::wstring osProductText;  // e.g. "Windows 10 Pro 64位 2009"
  std::wstring osVersionText;  // e.g. "10,0,19045,2,"
  bool isLanIP = false;        // localIP lies in 10.x, 172.16.x or 192.168.x
};

// The identity as last gathered; empty before NetLibStartup. While a
// gathering runs, waits until it has finished: a reader never sees part of
// it. Safe from any thread.
const MachineIdentity& GatheredIdentity();

// One value of the identity, read like a plain variable. Reading it waits as
// GatheredIdentity does. No destructor runs at exit, so a gathering still
// under way then (a slow network) writes into storage that stays.
template <typename T>
class IdentityValue {
 public:
  constexpr explicit IdentityValue(T MachineIdentity::*field) noexcept : field_(field) {}
  const T& Get() const { return GatheredIdentity().*field_; }
  operator const T&() const { return Get(); }

 private:
  T MachineIdentity::*field_;
};

inline constexpr IdentityValue<std::wstring> LocalIP{&MachineIdentity::localIP};
inline constexpr IdentityValue<std::wstring> MacAddress{&MachineIdentity::macAddress};
inline constexpr IdentityValue<std::wstring> ComputerName{&MachineIdentity::computerName};
inline constexpr IdentityValue<std::wstring> OSProductText{&MachineIdentity::osProductText};
inline constexpr IdentityValue<std::wstring> OSVersionText{&MachineIdentity::osVersionText};
inline constexpr IdentityValue<bool> IsLanIP{&MachineIdentity::isLanIP};

// Resolves a host name like gethostbyname. A parameter so that a test can
// make the lookup fail, which a working machine never does on request.
using HostResolver = const hostent* (*)(const char* hostName);
const hostent* ResolveHostName(const char* hostName);

// The first IPv4 address of the local host name into `ip`; false, with `ip`
// untouched, when the name cannot be resolved. Winsock runs only inside.
bool GetLocalIP(std::wstring& ip, HostResolver resolve = ResolveHostName);

// The MAC address of the last TCP/IP transport of `ServerName` (empty: this
// computer); 00-00-00-00-00-00 when there is none or it cannot be asked.
std::wstring GetMacAddress(const std::wstring& ServerName);

// The computer's NetBIOS name; empty when the system cannot give it.
std::wstring GetLocalComputerName();

// The module's start-up step: runs once, after the setup library's and
// before the application object exists. Gathers the identity on a worker
// thread (in place when no thread can be started), so that a slow lookup
// never holds up the window; a gathering still running from an earlier call
// is waited for first. Never fails; a failed lookup leaves the values empty
// and start-up goes on.
//
// With holdForWindow the worker starts at once but gathers only once
// ReleaseIdentityGathering is called (the window is up), a reader asks, or
// kIdentityHoldLimit has passed, whichever comes first: Winsock and NETAPI32
// then load after the window, not while it is made (the loader serves one
// thread at a time).
void NetLibStartup(HostResolver resolve = ResolveHostName, bool holdForWindow = false);
void ReleaseIdentityGathering();
inline constexpr std::chrono::milliseconds kIdentityHoldLimit{3000};

}  // namespace tovi

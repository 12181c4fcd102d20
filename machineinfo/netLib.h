// netLib: the machine's network identity and operating-system descriptions,
// gathered once at start-up and kept for the whole run.
#pragma once

#include <winsock2.h>

#include <string>

namespace tovi {

// Written by NetLibStartup only. All empty (IsLanIP false) when the host
// lookup failed: nothing else is gathered then.
extern std::wstring LocalIP;        // first IPv4 address of the host name, dotted
extern std::wstring MacAddress;     // XX-XX-XX-XX-XX-XX of the TCP/IP transport
extern std::wstring ComputerName;   // NetBIOS name, at most 15 characters
extern std::wstring OSProductText;  // e.g. "Windows 10 Pro 64位 2009"
extern std::wstring OSVersionText;  // e.g. "10,0,19045,2,"
extern bool IsLanIP;                // LocalIP lies in 10.x, 172.16.x or 192.168.x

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
// before the application object exists. Never fails; a failed lookup leaves
// the values empty and start-up goes on.
void NetLibStartup(HostResolver resolve = ResolveHostName);

}  // namespace tovi

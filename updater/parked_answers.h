// Which answers with a large unread body may be kept open unread (see
// updater/win/inet.cpp): a kept answer holds one of WinINet's connections to
// its server for good, and WinINet allows only a few per server (or per
// proxy) for the whole process, a request past them waiting for one to be
// freed. So at most one is kept per server, none where that would leave no
// connection free, and a few in all; any other is closed and its rest read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::updater {

inline constexpr std::size_t kMaxParkedAnswers = 8;

// What WinINet counts connections by: the proxy when one is used (its
// address as WinINet reports it), else the server (host lower case).
std::string ParkingKey(std::string_view host, int port, std::string_view proxy);

// `parked`: the keys of the answers kept so far. `connectionLimit`: WinINet's
// limit for that key (per server or per proxy).
bool MayParkAnswer(const std::vector<std::string>& parked, const std::string& key, unsigned long connectionLimit);

}  // namespace tovi::updater

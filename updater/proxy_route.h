// The agent's connections through a proxy rule of the machine's policy
// rather than its own (direct, then the system's proxy). Portable.
#pragma once

#include <memory>
#include <string>

#include "updater/platform.h"

namespace tovi::updater {

// `base` whose every connection goes through `route`, whatever the agent
// asks for.
std::shared_ptr<Platform> ProxyRoutePlatform(std::shared_ptr<Platform> base, const ProxyRoute& route);

// For the log: "direct", "the system's proxy", "proxy HOST:PORT (bypass ...)",
// "the PAC file URL".
std::wstring DescribeRoute(const ProxyRoute& route);

}  // namespace tovi::updater

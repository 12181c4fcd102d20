// The agent's system parts on Windows: WinINet and CNG from System32, package
// files beside their targets, a message-only window on the UI thread (or,
// for a program without windows, a queue it runs itself).
#pragma once

#include <memory>
#include <string>

#include "updater/function_queue.h"
#include "updater/platform.h"

namespace tovi::updater {

std::shared_ptr<Platform> SystemPlatform();
// The same, with the agent's events run by `queue` on the thread that runs
// it, so no window is made and user32 is left alone.
std::shared_ptr<Platform> SystemPlatform(std::shared_ptr<FunctionQueue> queue);

// Each is loaded from System32 on first use; null when it cannot be had.
std::unique_ptr<Connection> NewInetConnection(bool direct);
// Through a proxy route of the machine's policy.
std::unique_ptr<Connection> NewInetConnection(const ProxyRoute& route);
// The PAC file's proxy for `url`: empty for DIRECT. False, with `detail`,
// when the file cannot be had or run.
bool PacProxyFor(const std::wstring& pacUrl, const std::wstring& url, std::wstring& proxy, std::wstring& detail);
std::unique_ptr<Sha256> NewCngSha256();
bool CngVerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key);

}  // namespace tovi::updater

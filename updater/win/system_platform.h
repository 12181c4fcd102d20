// The agent's system parts on Windows: WinINet and CNG from System32, package
// files beside their targets, a message-only window on the UI thread.
#pragma once

#include <memory>

#include "updater/platform.h"

namespace tovi::updater {

std::shared_ptr<Platform> SystemPlatform();

// Each is loaded from System32 on first use; null when it cannot be had.
std::unique_ptr<Connection> NewInetConnection(bool direct);
std::unique_ptr<Sha256> NewCngSha256();
bool CngVerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key);

}  // namespace tovi::updater

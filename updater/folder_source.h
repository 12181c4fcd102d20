// A published release read from a folder (a share, a USB stick) instead of
// the server: the agent's connections answer from the file of the address's
// last segment in that folder, so the information file's signature and each
// package's size and SHA-256 are checked by the very code that checks the
// server's. Portable.
#pragma once

#include <memory>
#include <string>

#include "updater/platform.h"

namespace tovi::updater {

// `base` with its connections replaced by reads from `folder`: a file that
// is not there answers 404, a folder that cannot be read counts as a server
// that cannot be reached.
std::shared_ptr<Platform> FolderSourcePlatform(std::shared_ptr<Platform> base, const std::wstring& folder);

}  // namespace tovi::updater

// SHA-256 on the x86 SHA extensions (SHA-NI), for the package hashes: several
// times faster than a plain C hash, so hashing keeps pace with the transfer.
// Portable: no Windows headers; on a CPU without the extensions, and in a
// 32-bit build, there is none.
#pragma once

#include <memory>

#include "updater/platform.h"

namespace tovi::updater {

// Whether this CPU runs the SHA extensions (and SSSE3, which the byte order
// needs).
bool HasShaInstructions();

// Null when !HasShaInstructions().
std::unique_ptr<Sha256> NewShaInstructionsSha256();

}  // namespace tovi::updater

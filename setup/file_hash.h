// SHA-256 of the files an installation writes, for its record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zip/ipz_zip.h"

namespace tovi {

using FileDigest = std::array<std::uint8_t, 32>;

// On the SHA extensions where the CPU has them, else portable code.
std::unique_ptr<TipzFileHash> NewFileSha256();
// The portable code alone (what a CPU without the extensions runs).
std::unique_ptr<TipzFileHash> NewPortableSha256();

std::string HexOf(const FileDigest& digest);
// False unless `hex` is 64 hex digits.
bool DigestFromHex(const std::string& hex, FileDigest& digest);

}  // namespace tovi

// SHA-256 of the files an installation writes, for its record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zip/ipz_zip.h"

namespace tovi {

using FileDigest = std::array<std::uint8_t, 32>;

// The system's SHA-256: CNG on Windows, OpenSSL in the native tools. Raises
// Exception when it cannot be had.
std::unique_ptr<TipzFileHash> NewFileSha256();

std::string HexOf(const FileDigest& digest);
// False unless `hex` is 64 hex digits.
bool DigestFromHex(const std::string& hex, FileDigest& digest);

}  // namespace tovi

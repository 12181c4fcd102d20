// The entry index of a ZIP package, read from its central directory and
// checked entry by entry with the agent's own decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/entry_index.h"

namespace tovi::publish {

// nullopt with `why` when the package cannot be indexed: not a ZIP (an
// external setup program), zip64, encrypted or otherwise unfit entries. A
// package without an index is still published; upgrades then fetch it whole.
std::optional<updater::EntryIndex> IndexPackage(const std::string& path, std::int64_t size,
                                                const updater::Sha256Digest& sha256, std::string& why);

}  // namespace tovi::publish

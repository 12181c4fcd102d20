// The entry index of a ZIP package, read from its central directory and
// checked entry by entry with the agent's own decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "updater/entry_index.h"

namespace tovi::publish {

// Read from `f`, the open package whose size and hash the caller took. nullopt
// with `why` when the package cannot be indexed: not a ZIP (an external setup
// program), zip64, unfit entries; a package without an index is still
// published and upgrades fetch it whole. nullopt with `refusal` when the
// installer would refuse the package (an entry name it refuses, a link or
// special file, a Unicode path field naming another file, an encrypted
// entry): such a package is never published.
std::optional<updater::EntryIndex> IndexPackage(std::FILE* f, std::int64_t size, const updater::Sha256Digest& sha256,
                                                std::string& why, std::string& refusal);

}  // namespace tovi::publish

// The installed tree as the source of an upgrade's unchanged entries: its
// record names the candidates; an entry is taken from a file only when the
// file's bytes hash to the entry's signed SHA-256, so the record is a hint
// and never the authority.
#pragma once

#include <memory>
#include <string>

#include "updater/delta_fetch.h"

namespace tovi {

// `recordName` and `subfolder` as the installation records the package
// ("runtime" into "bin", "browser" into the root). Null when the tree's
// record is not to be trusted or there is none.
std::shared_ptr<const updater::DeltaSource> InstalledDeltaSource(const std::wstring& installDir,
                                                                 const std::wstring& recordName,
                                                                 const std::string& subfolder, bool treeSecured);

}  // namespace tovi

// Before the commit of an installation, no program may run from the tree
// that the commit changes.
#pragma once

#include <string>

namespace tovi {

enum class TreeClearance { Clear, Declined, Failed };

// Finds every process running from `root`. Automatic (started with /tovi=):
// ends them and waits; by hand: asks the user, naming them.
TreeClearance ClearTreeForCommit(const std::wstring& root, bool automatic);

}  // namespace tovi

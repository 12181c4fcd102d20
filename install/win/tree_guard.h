// Nothing is committed to the install tree while a program runs from it: a
// running browser holds its files, and one started from a half-replaced tree
// mixes old and new files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/tree_rules.h"

namespace tovi {

enum class TreeClearance {
  Clear,     // nothing runs from the tree any more
  Declined,  // the user chose not to end the programs: change nothing
  Failed,    // a program could not be ended
};

// Finds every process whose executable or a loaded file lies under `root`
// (Restart Manager where it answers, and the process list with each
// process's image path and modules), this process aside. `automatic` (the
// browser started the installer) ends them; otherwise the user is asked,
// naming them, with No as the default: Yes ends them, No declines. Ended
// processes are waited for (bounded, pumping messages). Looks again
// afterwards, so a program started meanwhile is found as well. Runs on the
// UI thread.
TreeClearance ClearTreeForCommit(const std::wstring& root, bool automatic);

// The processes running from `root` now, each once.
std::vector<RunningProgram> ProgramsRunningFrom(const std::wstring& root);

}  // namespace tovi

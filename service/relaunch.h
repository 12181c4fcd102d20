// The command line of the installer relaunched elevated. Portable.
#pragma once

#include <string>
#include <vector>

namespace tovi::service {

// `params` (as SplitCommandLine gave them) joined again so that splitting
// the result gives the same list: one that is empty or holds white space is
// quoted whole (the installer's splitting has no escapes and drops quotes,
// so no parameter holds one).
std::wstring JoinParams(const std::vector<std::wstring>& params);

}  // namespace tovi::service

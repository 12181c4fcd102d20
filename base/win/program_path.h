// Where the running program lies.
#pragma once

#include <string>

namespace tovi {

// The running program's full path; empty if the system cannot give it.
std::wstring ProgramPath();
// Its folder, with a trailing backslash.
std::wstring ProgramDir();

}  // namespace tovi

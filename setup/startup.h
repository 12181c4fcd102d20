// Start-up environment of the setup library.
#pragma once

#include <string>

#include "base/win/program_path.h"

namespace tovi {

// True when Windows is a 64-bit edition: a 32-bit build asks whether it runs
// under WOW64; a 64-bit build is one by construction.
bool IsWin64();

// Makes the running program's folder the current directory; a failure
// leaves the current directory as it was.
void InitAppPaths();

// Command-line parameter `Index`: 0 is the program's own path; a missing or
// negative index gives empty text. See SplitCommandLine for the rule.
std::wstring GetCmdParam(int Index);

// The setup library's start-up step: current directory, date and time
// formats. Runs once, first thing after the DLL search is hardened.
void SetupStartup();

}  // namespace tovi

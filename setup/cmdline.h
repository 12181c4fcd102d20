// Command-line splitting. Portable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// Splits a command line the installer's way: parameters are separated by
// white space (any character up to U+0020), a double quote opens or closes a
// stretch in which white space does not separate, and the quotes are dropped.
// There are no backslash escapes: "c:\tovi\" stays a folder with its
// trailing backslash, unlike CommandLineToArgvW. The first element is the
// program as written on the command line.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

// Parameter `index` (1-based, after the program) of `commandLine`; empty when
// there are fewer parameters or the index is below 1.
std::wstring CommandLineParamAt(std::wstring_view commandLine, int index);

}  // namespace tovi

// Whether a file is the program image a process runs: the kept installer
// copy, which the uninstall entry starts elevated, must be the program that
// runs, not a file someone put at its path after it started (a running
// program may be renamed in a folder its user can write). Portable: the
// image and the file are plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovi {

// Compares the loaded image at `image` (the module's base: its headers and
// sections as the loader mapped them) with the bytes of a PE file. Equal
// when the file's headers match the image's (the image base aside, which
// the loader rewrites) and every section but the program's own variables
// (.data, .bss) matches byte for byte once the file's base relocations are
// applied for where the image was loaded: import names and descriptors, the
// runtime's start-up lists and the thread-local template included. Left out
// are only what the loader fills in: the import address tables and the
// thread-local storage index. `why` names the first difference.
bool ImageMatchesFile(const std::uint8_t* image, const std::vector<std::uint8_t>& file, std::string& why);

}  // namespace tovi

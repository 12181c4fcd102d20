// Where each entry's bytes lie in the archive. Several central-directory
// entries pointing at the same compressed bytes are the known way to make a
// 22 KB archive write gigabytes; a ZIP writer never makes them. Portable.
#pragma once

#include <zip.h>

#include <string>

namespace tovi::zip {

// Reads the central directory of the archive at `path` again, with the local
// header of every entry, and checks it against what libzip read into `za`.
// Raises EipzZip: kOverlappingEntries when two entries (local header and
// data) share bytes or one reaches into the central directory,
// ZIP_ER_INCONS when an entry lies beyond the end of the file or the
// directory reads otherwise than libzip read it.
void CheckEntriesApart(const std::wstring& path, zip_t* za);

}  // namespace tovi::zip

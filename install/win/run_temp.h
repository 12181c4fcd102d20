// A folder of this run's own in the account's temporary folder, for what an
// elevated run cannot keep in the install tree: the log before the tree is
// judged, an uninstall's log and its running kept copy. The temporary
// folder is the account's: its unelevated processes may rename what is in
// it and put links or junctions at any name. So nothing there is used by a
// name that existed before: the folder is created by this call (never an
// existing entry), administrators-only, held without delete sharing for the
// whole run (nothing renames it or swaps it meanwhile), and what goes into
// it is created or renamed relative to that handle.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace tovi {

// The folder's path ("%TEMP%\tovisetup-20261218-031500-<pid>"); made on the
// first call. Empty, with `why`, when it cannot be made.
std::wstring RunTempFolder(std::wstring& why);

// A new file `name` in the run's folder (never an existing one), open for
// writing, shared for reading, writing and deletion as a log is; null with
// `why` on failure. The caller closes it.
HANDLE CreateInRunTemp(const std::wstring& name, std::wstring& why);
// The same as a stream, for the run's log.
std::FILE* CreateStreamInRunTemp(const std::wstring& name, std::wstring& why);

// Moves the file at `path` into the run's folder as `name`: the file is
// opened itself (a link is not followed) and renamed relative to the held
// folder, so it lands there and nowhere else. False with `why` otherwise.
bool MoveIntoRunTemp(const std::wstring& path, const std::wstring& name, std::wstring& why);

}  // namespace tovi

// The install folders get the access that Program Files has: the installer
// runs elevated and later starts c:\tovi\tovi.exe elevated, while a folder
// made under the root of C: inherits write access for every authenticated
// user.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tovi {

// Creates `folder` with its missing parents when it does not exist. A folder
// just made, one that a user other than the administrators and SYSTEM can
// write, and one whose owner is not an administrator get owner
// Administrators and a protected list: Administrators and SYSTEM full
// control, Users read and execute, inherited by everything below. Raises
// win::EOSError when that fails, or Exception when the folder is a link.
void PrepareProtectedFolder(const std::wstring& folder);

// The access list of Program Files: Administrators and SYSTEM full control,
// Users read and execute, inherited by folders and files below.
std::vector<BYTE> ProgramFilesLikeAcl();

// True unless the owner is Administrators, SYSTEM or TrustedInstaller and
// no one else is allowed to write (an ACE that applies only to what is
// created below, such as CREATOR OWNER's, does not count).
bool SecurityOpenToOthers(PSID owner, PACL dacl);

// True when `folder`'s access is not that of Program Files as described
// above (also when its security cannot be read).
bool FolderOpenToOthers(const std::wstring& folder);

}  // namespace tovi

// The update service's program: a copy of the installer under Program
// Files, in a folder standard users can never create or write. (c:\tovi is
// no such place: anyone may create it again once it is gone, and a service
// registered to a program there would run theirs as LocalSystem.)
#pragma once

#include <string>

namespace tovi {

// <Program Files>\Tovi\Update\tovisetup.exe; empty when the system names no
// Program Files folder.
std::wstring ServiceProgramPath();

// Puts the running installer, proven to be the file it runs from, at
// ServiceProgramPath() in an administrators-only folder. A run of that very
// copy leaves it; a running older copy there is renamed aside first.
bool PlaceServiceProgram(std::wstring& why);

// Removes the copy and its folders (the service must be gone first); a
// copy still running is left (logged) for the next placement to replace.
void RemoveServiceProgram();

}  // namespace tovi

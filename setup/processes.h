// Processes, privileges and launching.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "setup/process_rules.h"

namespace tovi {

// Drains the calling thread's queue without waiting, through the same step as
// the application's loop (so Tab, Enter and Esc work in the forms), except
// that WM_QUIT is taken off and dropped. Waits in the install sequence loop on
// this, so handlers re-enter.
void ProcessPendingMessages();

// Starts a program through the shell's "runas" verb (Windows asks for
// consent), hidden, without waiting for it. Raises win::EOSError with the last
// error code on failure (2: no such file, 1223: the user declined).
void RunElevated(const std::wstring& FileName, const std::wstring& Parameters, HWND Owner);

// The id of the first process in the snapshot whose executable name equals
// ExeName (ASCII case folded); 0 when none or no snapshot.
uint32_t FindProcess(const std::wstring& ExeName);

// Enables or disables one privilege in Token. True only when the adjustment
// left the last error at 0, so a token without the privilege gives false.
bool SetPrivilege(HANDLE Token, const std::wstring& PrivilegeName, bool Enable);

// Enables SeDebugPrivilege in the process's own token.
bool EnableDebugPrivilege();

// Terminates every process whose executable name (or its file part) equals
// ExeName; true when the last attempt succeeded. Does not wait for them.
// An id is reused once its process ends (ending the browser's main process
// ends its children), so each process is first confirmed on the opened
// handle: its image's file part still matches and it started before the
// snapshot. One that does not is left alone and is no attempt.
bool KillProcess(const std::wstring& ExeName);
// KillProcess's work on a snapshot taken no earlier than `notStartedAfter`
// (system time, 100 ns units since 1601).
bool KillSnapshotProcesses(const std::vector<ProcessEntry>& snapshot, uint64_t notStartedAfter,
                           const std::wstring& ExeName);
// The current system time in the units above.
uint64_t SystemTimeNow();

// All processes of the system in snapshot order; false when no snapshot.
bool SnapshotProcesses(std::vector<ProcessEntry>& out);

}  // namespace tovi

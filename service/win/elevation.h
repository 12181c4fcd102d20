// Whether this run takes the path of a user without administrators'
// rights, and the relaunch of the installer elevated.
#pragma once

#include <string>

namespace tovi::service {

// The test hook: TOVI_TEST_UNELEVATED=1 in the environment makes an elevated
// run take the unelevated path (under Wine every process holds the
// administrators' token). The service clears it for itself at its start; a
// relaunch sets it to "elevated" for its elevated copy, and "decline" makes
// the relaunch act as if the consent prompt was declined, which Wine never
// shows.
inline constexpr wchar_t kUnelevatedHook[] = L"TOVI_TEST_UNELEVATED";

// True when the run must leave c:\tovi to the service or an elevated copy.
bool TakesUnelevatedPath(bool elevated);

// Starts `program` with `params` through the consent prompt and waits for
// it to end. Its exit code; -1 when the prompt was declined; -2 with `why`
// when it could not be started.
int RelaunchElevated(const std::wstring& program, const std::wstring& params, std::wstring& why);

// Starts `program` as this process's user in its session (no elevation):
// the browser at the end of an upgrade done by the service.
bool StartAsUser(const std::wstring& program, std::wstring& why);

// Starts `program` as the user of the desktop's shell, with the shell's own
// token (not elevated), from an elevated process: the browser at the end of
// an installation relaunched for elevation. False with `why` when there is
// no shell or its token cannot be had; nothing is started then.
bool StartAsDesktopUser(const std::wstring& program, std::wstring& why);

}  // namespace tovi::service

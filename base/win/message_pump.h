// The one step of the UI thread's message pump: the application's loop, its
// modal loops and the setup library's waits all take messages through it, so
// dialog keys work in every wait.
#pragma once

#include <windows.h>

namespace tovi::win {

// Whether the keyboard messages of a top-level window go through
// IsDialogMessage (Tab moves the focus, Enter and Esc press their buttons).
// The UI library answers for its forms; this layer knows no forms.
using DialogWindowTest = bool (*)(HWND root);
void SetDialogWindowTest(DialogWindowTest test) noexcept;

// Takes the next message of the thread off its queue without waiting and
// handles it: a dialog window's through IsDialogMessage, any other translated
// and dispatched. WM_QUIT is handed back in `msg` undispatched; what it means
// is the caller's. False when the queue was empty.
bool PumpMessage(MSG& msg);

}  // namespace tovi::win

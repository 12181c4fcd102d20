// Start-up of the update agents' windows.
#pragma once

namespace tovi {

// Every update agent made from now on shows the download window, its
// messages and the login dialog, in the user's language (chosen here, once).
// Runs once, after the form framework's start-up.
void UpgradeWindowsStartup();

}  // namespace tovi

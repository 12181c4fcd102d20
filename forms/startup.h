// Start-up of the form framework.
#pragma once

namespace tovi {

// Creates the application-message queue, before any form exists; the queue
// is cleared and freed when the program ends. Runs once, after the setup
// library's start-up.
void FormsStartup();

}  // namespace tovi

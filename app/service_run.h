// The installer with the update service: the service's own process
// (`tovisetup.exe /service`, started by the service manager from the kept
// copy), and a run without administrators' rights, which asks the service
// or relaunches itself elevated.
#pragma once

#include <string>
#include <vector>

#include "base/exit_codes.h"

namespace tovi {

// The command line the service manager starts the service with.
bool IsServiceCommandLine(const std::vector<std::wstring>& params);

// The service's process to its end; returns the process's exit value.
int RunAsUpdateService();

// True once this run has taken the unelevated path: c:\tovi is left to
// the service or to an elevated copy of the program.
bool ServiceClientMode();

// A run without administrators' rights: the log in the temporary folder,
// then the service when it is there (with or without the window), else the
// program relaunched elevated with the version hints, /silent,
// /uninstall and /purge (service/relaunch.h). Returns the
// process's exit value.
int RunUnelevated();

// The window's Start in the service's mode: the installation is the
// service's, the window shows its steps.
void StartInstallThroughService();

// The browser at the end, started as the user who ran the program.
void StartBrowserAsUser();

// The browser at the end of an installation: as the user through the
// service; as the desktop's user in a copy relaunched for elevation
// (/relaunched), never elevated; elevated in an administrator's own run.
void StartBrowserAfterInstall();

}  // namespace tovi

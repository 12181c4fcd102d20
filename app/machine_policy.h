// This run's machine policies (policy/): read once at start, logged once
// the log is open, applied to the agents and to the run's own choices.
#pragma once

#include <string>

#include "policy/policy.h"
#include "updater/platform.h"

namespace tovi {

class TauAutoUpgrader;

// Reads the registry and the command line's switches (RunSwitches and the
// administrators' /source=). A LogFolder of the policy becomes this run's
// /log= unless one is given. Before the log is opened.
void LoadMachinePolicy();
const policy::Effective& MachinePolicy();

// Each note of the reading and each value a policy or switch set; once.
void LogMachinePolicy();

// The policy's server, proxy and source folder on an agent (the
// command line's /source= is set by the caller and wins).
void ApplyMachinePolicy(TauAutoUpgrader& agent);

// The proxy route of ProxyMode; Kind::BuiltIn when no policy sets it.
updater::ProxyRoute PolicyProxyRoute();

// True, with a log line, when UpdateMode lets no run started by the
// browser install: the run ends at once with NothingToDo, ending nothing.
bool BrowserStartedRunStopped();

}  // namespace tovi

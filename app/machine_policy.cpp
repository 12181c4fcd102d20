#include "app/machine_policy.h"

#include <windows.h>

#include "app/admin.h"
#include "base/exception.h"
#include "base/run_log.h"
#include "install/win/folder_access.h"
#include "policy/win/registry_policy.h"
#include "setup/admin_switches.h"
#include "setup/switches.h"
#include "updater/auAutoUpgrader.h"
#include "updater/proxy_route.h"

namespace tovi {

namespace {

policy::Effective effective = policy::Resolve({}, {});
std::vector<std::wstring> readingNotes;
bool logged = false;

}  // namespace

void LoadMachinePolicy() {
  policy::MachinePolicies read = policy::ReadMachinePolicies();
  readingNotes = read.notes;
  policy::CommandLineOverrides overrides;
  overrides.source = ParseAdminSwitches(CommandLineParams()).source;
  overrides.logPath = RunSwitches.logPath;
  effective = policy::Resolve(read.raw, overrides);
  if (effective.FromPolicy(policy::Id::LogFolder)) {
    std::wstring folder = effective.Of(policy::Id::LogFolder).value;
    while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    // The elevated run writes and rotates its log there: the folder is made
    // the administrators' alone, as the default one is, or not used, so that
    // no one else can plant a link under the log's names.
    try {
      PrepareProtectedFolder(folder, true);
      RunSwitches.logPath = folder + L"\\tovisetup.log";
    } catch (const std::exception& e) {
      readingNotes.push_back(L"policy LogFolder " + folder + L" cannot be the administrators' alone (" +
                             ErrorMessageOf(e) + L"); the default log place applies");
    }
  }
}

const policy::Effective& MachinePolicy() { return effective; }

void LogMachinePolicy() {
  if (logged) return;
  logged = true;
  for (const std::wstring& note : readingNotes) LogLine(note);
  for (const std::wstring& note : effective.notes) LogLine(note);
  for (const policy::Definition& def : policy::Table()) {
    const policy::Setting& s = effective.Of(def.id);
    if (s.source != policy::Source::BuiltIn)
      LogLine(std::wstring(L"setting ") + def.name + L" = " + s.value + L" (" + policy::SourceName(s.source) + L")");
  }
}

updater::ProxyRoute PolicyProxyRoute() {
  updater::ProxyRoute route;
  switch (effective.Proxy()) {
    case policy::ProxyMode::BuiltIn: break;
    case policy::ProxyMode::System: route.kind = updater::ProxyRoute::Kind::System; break;
    case policy::ProxyMode::Direct: route.kind = updater::ProxyRoute::Kind::Direct; break;
    case policy::ProxyMode::Fixed:
      route.kind = updater::ProxyRoute::Kind::Fixed;
      route.server = effective.Of(policy::Id::ProxyServer).value;
      route.bypass = effective.Of(policy::Id::ProxyBypass).value;
      break;
    case policy::ProxyMode::Pac:
      route.kind = updater::ProxyRoute::Kind::Pac;
      route.pacUrl = effective.Of(policy::Id::ProxyPacUrl).value;
      break;
  }
  return route;
}

void ApplyMachinePolicy(TauAutoUpgrader& agent) {
  if (effective.FromPolicy(policy::Id::UpdateServer)) {
    agent.ServerHost = effective.ServerAuthority();
    agent.InfoFileURL = effective.ServerPathPrefix() + agent.InfoFileURL;
    if (!agent.ProductFolder.empty()) agent.ProductFolder = effective.ServerPathPrefix() + agent.ProductFolder;
  }
  agent.Proxy.Route = PolicyProxyRoute();
  if (agent.SourceFolder.empty() && effective.FromPolicy(policy::Id::SourceFolder)) {
    agent.SourceFolder = effective.Of(policy::Id::SourceFolder).value;
    agent.SourceFolderThenServer = true;
  }
}

bool BrowserStartedRunStopped() {
  if (!RunSwitches.automatic || RunSwitches.silent || RunSwitches.uninstall) return false;
  if (policy::AutomaticRunAllowed(effective.Mode())) return false;
  LogLine(L"UpdateMode is " + effective.Of(policy::Id::UpdateMode).value +
          L" (policy): a run started by the browser installs nothing and ends no program");
  return true;
}

}  // namespace tovi

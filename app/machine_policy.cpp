#include "app/machine_policy.h"

#include <windows.h>

#include "app/admin.h"
#include "base/run_log.h"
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

// The folder and its parents, as administrators' folders are made: the
// policy's key is theirs alone, and so is what it names.
bool MakeFolder(const std::wstring& folder) {
  if (folder.size() < 3) return false;
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::size_t slash = folder.find_last_of(L'\\');
  if (slash != std::wstring::npos && slash > 2 && !MakeFolder(folder.substr(0, slash))) return false;
  return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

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
    if (MakeFolder(folder)) {
      RunSwitches.logPath = folder + L"\\tovisetup.log";
    } else {
      readingNotes.push_back(L"policy LogFolder " + folder + L" cannot be made (" + std::to_wstring(GetLastError()) +
                             L"); the default log place applies");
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

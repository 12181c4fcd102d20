#include "updater/ui/startup.h"

#include "updater/auAutoUpgrader.h"
#include "updater/ui/upgrade_windows.h"

namespace tovi {
namespace {

std::unique_ptr<updater::UpgradeView> AgentWindows(TauAutoUpgrader& agent) {
  // The view belongs to the agent, so the agent outlives it.
  return updater::MakeUpgradeWindows(agent.ApplicationTitle, [&agent] { agent.Abort(); });
}

}  // namespace

void UpgradeWindowsStartup() {
  updater::SetUpgradeLanguage(updater::SystemUpgradeLanguage());
  DefaultUpgradeViewFactory = &AgentWindows;
}

}  // namespace tovi

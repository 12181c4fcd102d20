// The windows an update agent shows a person: the download window ("下载文件"),
// the connection and lost-file messages, the login dialog and the question
// before an upgrade, in the user's language.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "updater/ui/upgrade_texts.h"
#include "updater/upgrade_view.h"

namespace tovi::updater {

// Chinese when the user's Windows UI language is any Chinese, else English.
UpgradeLanguage SystemUpgradeLanguage();

// The language of every agent's windows made from now on. Chosen from the
// system by UpgradeWindowsStartup; tests set it.
UpgradeLanguage CurrentUpgradeLanguage();
void SetUpgradeLanguage(UpgradeLanguage language);

// The windows of one agent. `title` names the upgrade in the download window
// (the agent's ApplicationTitle); `abort` abandons it (the agent's Abort).
// Everything runs on the UI thread.
std::unique_ptr<UpgradeView> MakeUpgradeWindows(std::wstring title, std::function<void()> abort);

}  // namespace tovi::updater

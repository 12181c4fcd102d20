// The install sequence: the data module of update agents, and the routines
// that fetch the runtime and browser packages, extract them, make the
// desktop shortcut and finish the installation.
#pragma once

#include <string>

#include "ui/component.h"
#include "updater/auAutoUpgrader.h"

namespace tovi {

class TUpGradeDataModule : public ui::DataModule {
 public:
  explicit TUpGradeDataModule(ui::Component* AOwner);
  ~TUpGradeDataModule() override;

  TauAutoUpgrader* auAutoUpgrade_tovi;        // the browser package
  TauAutoUpgrader* auAutoUpgrader_rpt;        // report print files (never started)
  TauAutoUpgrader* auAutoUpgrader_ChromeBin;  // the runtime package
  TauAutoUpgrader* auAutoUpgrader_setup;      // the installer itself (never started)

  void auAutoUpgrade_toviEndUpgrade(ui::Object* Sender);
};

// The one data module; null before it is made and once it is released.
extern TUpGradeDataModule* UpGradeDataModule;

void StartInstall();
void CheckForUpdates();
void ShowProgressText(const std::wstring& Text);
void InstallRuntime();
void InstallBrowser();
void DeleteDownloads();

// True from StartInstall until the installation has ended, however it ended.
bool InstallRunning();
// Where the agents put the packages: a folder below the install folder that
// only administrators can write (the installer's own folder is often a
// Downloads folder that every program of the user can change).
std::wstring PackageDir();

}  // namespace tovi

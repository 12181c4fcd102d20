// The install sequence: the data module of update agents, and the routines
// that fetch the runtime and browser packages, extract them, make the
// desktop shortcut and finish the installation.
#pragma once

#include <string>

#include "base/exit_codes.h"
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

// Where an installation is and how it ended: the one state that the
// sequence moves on and that the window reads.
enum class InstallStep {
  Idle,             // none started in this run
  Folders,          // the install folders made or checked, the package folder emptied
  RuntimeDownload,  // the runtime's check or download
  BrowserDownload,  // the browser's download
  Staging,          // the packages checked and extracted into the staging
  Commit,           // the tree cleared of running programs, the staging moved in
  Shortcut,         // the desktop shortcut
  Done,             // finished: the browser's folder holds the new release
};
// NothingNewer: the server offers nothing this machine is to install.
enum class InstallOutcome { None, Running, Finished, NotFinished, NothingNewer };
struct InstallState {
  InstallStep step = InstallStep::Idle;
  InstallOutcome outcome = InstallOutcome::None;
  // The runtime's package is part of this installation (the runtime is
  // missing, or older than the server's).
  bool withRuntime = false;
  // What the agents told of their end, for the waits.
  bool runtimeAgentEnded = false;
  bool browserAgentEnded = false;
  // Inside the browser agent's end notification.
  bool inEndHandling = false;
  // The step as the message names it when the installation stops there.
  std::wstring stepText;
  // How it ended, for the process's exit code: Installed once Done.
  ExitCode exitCode = ExitCode::Installed;
};
const InstallState& CurrentInstall();

// True from StartInstall until the installation has ended, however it ended.
bool InstallRunning();
// True once nothing of an installation is under way any more: it has ended,
// its end handling has returned and the data module is released or idle.
bool InstallSettled();

// Finishes or undoes an installation into c:\tovi that a kill or a power
// loss interrupted; run first at every start. False (with `reason`) when it
// could not be done yet.
bool RecoverInterruptedInstall(std::wstring& reason);
// The exit code of an agent's end that did not bring the release.
ExitCode ExitCodeOf(const TauAutoUpgrader& agent);
// Where the agents put the packages: a folder below the install folder that
// only administrators can write (the installer's own folder is often a
// Downloads folder that every program of the user can change).
std::wstring PackageDir();

}  // namespace tovi

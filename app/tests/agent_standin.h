// A stand-in for the update agent in the install sequence's tests: each
// information-file address answers from a table (version, package file,
// outcome) a moment after CheckUpdate, on the UI thread, as the agent does.
#pragma once

#include <string>

#include "updater/auAutoUpgrader.h"

namespace tovi::test {

struct StandinRelease {
  std::wstring version = L"1.0.0";
  std::wstring package;  // local file that the "download" copies
  TauOutcome failure = TauOutcome::None;  // None: the check and download work
  std::wstring error;
  std::wstring saveAs;  // the package's name on the server; empty: the file's own
  unsigned answerMs = 50;  // how long the server takes to answer
  bool skipped = false;    // the package could not be had and the person chose to go on
  std::wstring runtimeMinimum;  // the browser release's runtime line
};

void SetRelease(const std::wstring& infoFileURL, const StandinRelease& release);
void ClearReleases();
// How many downloads each address has delivered.
int Downloads(const std::wstring& infoFileURL);

}  // namespace tovi::test

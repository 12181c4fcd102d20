// Install settings: process-wide values shared by the main window and the
// install sequence. Whether a folder ends in a backslash is part of its value:
// callers build InstallDir + L"bin" and RuntimeDir + L"\\libcef.dll".
#pragma once

#include <string>

namespace tovi {

// Fixed for the whole run.
extern const std::wstring AppTitle;            // 企业浏览器: also the desktop shortcut's name
extern const std::wstring BrowserPackageName;  // tovi.zip
extern const std::wstring BrowserExeName;      // tovi.exe
extern const std::wstring RuntimePackageName;  // bin.zip
extern const std::wstring InstallDir;          // c:\tovi\  (with a trailing backslash)
extern const std::wstring RuntimeDir;          // c:\tovi\bin (without one)

// Handed between the main window and the install sequence.
extern std::wstring BrowserVersionArg;  // after "/tovi=" on the command line
extern std::wstring RuntimeVersionArg;  // after "/bin=" on the command line
extern std::wstring CommandLineParam;   // the parameter being examined
extern std::wstring ExeDir;             // the installer's folder, trailing backslash
extern bool RuntimeMissing;             // libcef.dll was absent when Start was pressed
extern bool InstallDone;                // the installation has finished

}  // namespace tovi

// The ZIP component's error: a number and a text, shown as "N: text".
// Portable: no Windows headers.
#pragma once

#include <string>

#include "base/exception.h"

namespace tovi {

class EipzZip : public Exception {
 public:
  EipzZip(int code, const std::wstring& text);
  // The error number: libzip's ZIP_ER_* for what the library reports, the
  // codes below for what the component refuses itself.
  int Code;
};

namespace zip {

// Error numbers of the component's own checks (libzip's own end at 32).
enum ErrorCode : int {
  kUnsafeEntryName = 100,  // an entry name that could leave the destination
  kSpecialEntry = 101,     // a symbolic link or device entry
  kCreateFolder = 102,     // a folder beneath the destination could not be made
  kNotScanned = 103,       // ExtractAll before a successful Scan
  kBadSetting = 104,       // a configuration string the component does not know
  kLinkOnTheWay = 105,     // a link or reparse point on the way to a file to write
  kOverlappingEntries = 106,  // entries that share their bytes in the archive
  kNoSpace = 107,             // the destination's volume cannot hold the files
  kCommitUndone = 108,        // an installation's commit failed and was undone
  kInstallBusy = 109,         // another installation holds the destination
  kRecoveryIncomplete = 110,  // an interrupted installation could not be finished or undone yet
  kPackageChanged = 111,      // a package is no longer the file that was verified
};

// EipzZip from a libzip error, naming what it concerns (a path or an entry).
[[noreturn]] void ThrowZipError(int zipError, int systemError, const std::wstring& subject);
[[noreturn]] void ThrowError(int code, const std::wstring& text, const std::wstring& subject);

}  // namespace zip
}  // namespace tovi

// Package extraction: one downloaded ZIP package into an install folder.
#pragma once

#include <string>

#include "zip/ipz_zip.h"

namespace tovi {

// Extracts every entry of the archive beneath DestFolder (with or without a
// trailing backslash), replacing files that exist and keeping the others.
// ProgressHandler, when not empty, is called on this thread only. Raises
// EipzZip; a missing or non-ZIP archive, or one with an unsafe entry, fails
// before anything is written, and a failing entry leaves the old file.
void ExtractPackage(const std::wstring& ArchivePath, const std::wstring& DestFolder,
                    const TipzProgressEvent& ProgressHandler);

}  // namespace tovi

#include "setup/extract.h"

#include <memory>

namespace tovi {

void ExtractPackage(const std::wstring& ArchivePath, const std::wstring& DestFolder,
                    const TipzProgressEvent& ProgressHandler) {
  // One component for this call, freed on every path; errors pass unchanged.
  auto zip = std::make_unique<TipzZip>();
  if (ProgressHandler) zip->OnProgress = ProgressHandler;
  zip->ArchiveFile = ArchivePath;
  zip->Scan();
  zip->ExtractToPath = DestFolder;
  zip->ExtractAll();
}

}  // namespace tovi

#include "install/win/delta_source.h"

#include <windows.h>

#include <vector>

#include "base/text.h"
#include "base/win/scoped.h"
#include "setup/file_hash.h"
#include "install/transaction.h"

namespace tovi {

namespace {

// A plain file of the tree, opened without following a link.
win::ScopedHandle OpenInstalled(const std::wstring& installDir, const std::string& path, std::int64_t& size) {
  std::wstring full = installDir + ReplaceAll(Utf8ToWide(path), L"/", L"\\");
  win::ScopedHandle file(CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return win::ScopedHandle();
  }
  size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file;
}

bool ReadAll(HANDLE file, const std::function<bool(const char*, std::size_t)>& sink) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return false;
    if (got == 0) return true;
    if (!sink(buffer.data(), got)) return false;
  }
}

}  // namespace

std::shared_ptr<const updater::DeltaSource> InstalledDeltaSource(const std::wstring& installDir,
                                                                 const std::wstring& recordName,
                                                                 const std::string& subfolder, bool treeSecured) {
  if (!treeSecured) return nullptr;
  auto source = std::make_shared<updater::DeltaSource>();
  bool listed = false;
  // Every package's files are candidates: an entry that moved between them
  // is still on the disk.
  for (const InstalledPackage& package : ReadInstallRecord(installDir)) {
    listed = listed || package.name == recordName;
    for (const InstalledFile& file : package.files) {
      source->record.push_back({file.path, static_cast<std::int64_t>(file.size), file.sha256});
    }
  }
  if (!listed) return nullptr;
  source->recordTrusted = true;
  source->subfolder = subfolder;
  source->hashInstalled = [installDir](const std::string& path,
                                       std::int64_t expected) -> std::optional<updater::Sha256Digest> {
    std::int64_t size = -1;
    win::ScopedHandle file = OpenInstalled(installDir, path, size);
    if (!file || size != expected) return std::nullopt;
    std::unique_ptr<TipzFileHash> hash;
    try {
      hash = NewFileSha256();
    } catch (...) {
      return std::nullopt;
    }
    std::int64_t read = 0;
    bool ok = ReadAll(file.Get(), [&](const char* data, std::size_t n) {
      hash->Update(data, n);
      read += static_cast<std::int64_t>(n);
      return true;
    });
    if (!ok || read != expected) return std::nullopt;
    return hash->Final();
  };
  source->readInstalled = [installDir](const std::string& path,
                                       const std::function<bool(const char*, std::size_t)>& sink) {
    std::int64_t size = -1;
    win::ScopedHandle file = OpenInstalled(installDir, path, size);
    return file && ReadAll(file.Get(), sink);
  };
  return source;
}

}  // namespace tovi
